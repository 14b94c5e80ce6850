# Build-time settings of the client. They are checked here so that a bad value fails the
# configure step instead of the running program.
set(SITE_URL "https://www.tavimo.com" CACHE STRING "Origin of the site the client presents")
set(QQ_AUTH_DOMAIN "graph.qq.com" CACHE STRING "Domain whose pop-ups go to the engine")

if(NOT SITE_URL MATCHES "^(https?)://([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
  message(FATAL_ERROR "SITE_URL must be an http(s) origin without path, query or fragment: "
                      "'${SITE_URL}'")
endif()
set(SITE_SCHEME "${CMAKE_MATCH_1}")
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT SITE_SCHEME STREQUAL "https")
  message(FATAL_ERROR "Release builds need an https SITE_URL: '${SITE_URL}'")
endif()
string(REGEX REPLACE "^https?://" "" SITE_HOST "${SITE_URL}")
string(REGEX REPLACE ":[0-9]+$" "" SITE_HOST "${SITE_HOST}")
string(TOLOWER "${SITE_HOST}" SITE_HOST)

string(TOLOWER "${QQ_AUTH_DOMAIN}" _qq_lower)
if(NOT QQ_AUTH_DOMAIN STREQUAL _qq_lower OR NOT QQ_AUTH_DOMAIN MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "QQ_AUTH_DOMAIN must be a lower-case domain name: '${QQ_AUTH_DOMAIN}'")
endif()
