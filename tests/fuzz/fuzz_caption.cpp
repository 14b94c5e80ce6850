// sanitize_child_title on arbitrary bytes: a caption is never empty and never begins or ends
// with an ASCII space.
#include <cstdint>
#include <cstdlib>

#include "app.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view title(reinterpret_cast<const char*>(data), size);
  const std::string caption = tavimo::sanitize_child_title(title);
  if (caption.empty() || caption.front() == ' ' || caption.back() == ' ') std::abort();
  if (caption.size() > title.size() && caption != "Tavimo") std::abort();
  return 0;
}
