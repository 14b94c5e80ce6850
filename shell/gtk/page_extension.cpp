// The backend's web process extension: runs each window's initialization script at the start
// of every document of that window's top frame.
//
// A view that WebKit adopts for window.open() runs with its opener's user content manager, so
// the script cannot travel as a user script of the window's own manager. Instead the UI
// process tells every web process which page runs which script: the table as it stands when
// a process starts (its initialization data, an a(ts) of page id and script), then each
// change as a "page-script" message (ts) to all processes, an empty script removing the page.
// The UI sends a page's entry before it loads anything in that page, and messages on one
// connection arrive in order, so the entry is here before the page's first document.
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <string>

namespace {

std::map<guint64, std::string>& scripts() {
  static std::map<guint64, std::string> table;
  return table;
}

void set_entry(GVariant* entry) {
  guint64 page = 0;
  const gchar* script = nullptr;
  g_variant_get(entry, "(t&s)", &page, &script);
  if (*script == '\0')
    scripts().erase(page);
  else
    scripts()[page] = script;
}

// The window object of a document is cleared either before its parser has made the root
// element (a frame that ran scripts before) or when its first script starts (the root is
// there). Like a document-start user script, the script runs once the root element exists:
// at once, or when the parser inserts it (the user scripts that every page runs at that point
// end in a microtask checkpoint, before the page's own first script).
std::string wrapped(const std::string& script) {
  return "(function () {\n"
         "  var run = function () {\n" +
         script +
         "\n  };\n"
         "  if (document.documentElement) return run();\n"
         "  var watch = new MutationObserver(function () {\n"
         "    if (!document.documentElement) return;\n"
         "    watch.disconnect();\n"
         "    run();\n"
         "  });\n"
         "  watch.observe(document, { childList: true });\n"
         "})();";
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const auto found = scripts().find(webkit_web_page_get_id(page));
  if (found == scripts().end()) return;
  const std::string code = wrapped(found->second);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* result = jsc_context_evaluate(context, code.c_str(), static_cast<gssize>(code.size()));
  g_object_unref(result);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  auto* table = const_cast<GVariant*>(data);
  if (table && g_variant_is_of_type(table, G_VARIANT_TYPE("a(ts)"))) {
    GVariantIter entries;
    g_variant_iter_init(&entries, table);
    while (GVariant* entry = g_variant_iter_next_value(&entries)) {
      set_entry(entry);
      g_variant_unref(entry);
    }
  }
  g_signal_connect(extension, "user-message-received",
                   G_CALLBACK(+[](WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
                     GVariant* entry = webkit_user_message_get_parameters(message);
                     if (g_strcmp0(webkit_user_message_get_name(message), "page-script") == 0 &&
                         entry && g_variant_is_of_type(entry, G_VARIANT_TYPE("(ts)")))
                       set_entry(entry);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), nullptr);
}
