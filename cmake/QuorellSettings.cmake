# The deployer's values. Each is a cache variable, checked here so that a bad value stops
# the configure step instead of producing a client that cannot talk to its service.

set(QUORELL_REGISTRATION_HOST "signin.orvantis.example" CACHE STRING
  "host[:port] of the sign-in service (POST /enter/index.php, page /apps/)")
set(QUORELL_HELP_HOST "help.orvantis.example" CACHE STRING
  "host[:port] of the help page (opened at #passwd)")
set(QUORELL_WEBSITE "www.orvantis.example" CACHE STRING
  "host name of the service's web site, shown in the main window and the about message")
set(QUORELL_CONTACT_EMAIL "quorell@orvantis.example" CACHE STRING
  "contact address shown in the about message")
set(QUORELL_FOOTER_TEXT "Orvantis Quorell sign-in client;Example deployment" CACHE STRING
  "the footer's two lines, separated by a semicolon")
set(QUORELL_LOGO "${CMAKE_CURRENT_SOURCE_DIR}/gui/logo.png" CACHE FILEPATH
  "logo picture: PNG, 64x64 with alpha")
set(QUORELL_ICON "${CMAKE_CURRENT_SOURCE_DIR}/gui/icon.png" CACHE FILEPATH
  "window icon: PNG, 64x64")
# The two keys' published values: a release made with them is flagged (QUORELL_PLACEHOLDERS).
set(_quorell_published_APP_KEY_TEXT "q7m2x9c4k1vb8t3wz6pr5nd0hj4sa7e2fy9ul3ko1gi8cx5mt2bw6qe0rn4vz7")
set(_quorell_published_PASSWORD_KEY "vermilotask")
set(QUORELL_APP_KEY_TEXT "${_quorell_published_APP_KEY_TEXT}" CACHE STRING
  "62 characters of a-z and 0-9; characters 10 to 26 are the application key the service holds")
set(QUORELL_PASSWORD_KEY "${_quorell_published_PASSWORD_KEY}" CACHE STRING
  "11 letters a-z keying the master-password digest in ovx-qrl.pwd")
set(QUORELL_DESKTOP_ID "example.orvantis.Quorell" CACHE STRING
  "reverse-DNS id of the menu entry, its icon and its AppStream metadata (a domain of the deployer's, reversed, and the program's name)")
if(APPLE)
  set(_quorell_identity_default "/usr/sbin/ioreg")
  set(_quorell_profiler_default "/usr/sbin/system_profiler")
else()
  set(_quorell_identity_default "quorell-identity")
  set(_quorell_profiler_default "quorell-profiler")
endif()
set(QUORELL_IDENTITY_TOOL "${_quorell_identity_default}" CACHE STRING
  "identity tool: an absolute path, or a path relative to the client's executable directory")
set(QUORELL_PROFILER_TOOL "${_quorell_profiler_default}" CACHE STRING
  "system profiler: an absolute path, or a path relative to the client's executable directory")
set(QUORELL_CURL_TIMEOUT_S "30" CACHE STRING
  "bound in seconds on one whole curl run (1 to 3600)")
set(QUORELL_TOOL_TIMEOUT_S "20" CACHE STRING
  "bound in seconds on each run of the identity tool and the system profiler (1 to 3600)")
set(QUORELL_MAX_WAIT_S "600" CACHE STRING
  "longest cool-down in seconds the server's reply can ask for (1 to 86400); a longer one is held for this long")

function(quorell_require variable regex rule)
  if(NOT "${${variable}}" MATCHES "${regex}")
    message(FATAL_ERROR "${variable} = \"${${variable}}\" is not valid: ${rule}")
  endif()
endfunction()

set(_host_rule "must be a host name or IPv4 address with an optional :port, without a scheme or path")
set(_host_regex "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9][0-9]?[0-9]?[0-9]?[0-9]?)?$")
quorell_require(QUORELL_REGISTRATION_HOST "${_host_regex}" "${_host_rule}")
quorell_require(QUORELL_HELP_HOST "${_host_regex}" "${_host_rule}")
quorell_require(QUORELL_WEBSITE "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"
  "must be a bare host name, without a scheme, port or path")
quorell_require(QUORELL_CONTACT_EMAIL "^[^@ \t\"\\\\]+@[A-Za-z0-9.-]+$"
  "must be an e-mail address such as name@example.org")
quorell_require(QUORELL_APP_KEY_TEXT "^[a-z0-9]+$" "must be 62 characters, each a-z or 0-9")
string(LENGTH "${QUORELL_APP_KEY_TEXT}" _len)
if(NOT _len EQUAL 62)
  message(FATAL_ERROR "QUORELL_APP_KEY_TEXT is ${_len} characters long: it must be 62 characters, each a-z or 0-9")
endif()
quorell_require(QUORELL_PASSWORD_KEY "^[a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z]$"
  "must be exactly 11 letters a-z")
# A desktop file id as the Desktop Entry and AppStream rules want it: three or more parts of
# letters, digits and underscores (no hyphen, no part starting with a digit), the domain's
# parts in lower case.
quorell_require(QUORELL_DESKTOP_ID "^[a-z_][a-z0-9_]*\\.[a-z_][a-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$"
  "must be a reverse-DNS id of three or more parts, such as com.example.Quorell: letters, digits and underscores, no part starting with a digit, the first two in lower case")
string(LENGTH "${QUORELL_DESKTOP_ID}" _len)
if(_len GREATER 200)
  message(FATAL_ERROR "QUORELL_DESKTOP_ID is ${_len} characters long: it must be at most 200")
endif()
quorell_require(QUORELL_IDENTITY_TOOL "^[^\n\r]+$" "must be a non-empty path")
quorell_require(QUORELL_PROFILER_TOOL "^[^\n\r]+$" "must be a non-empty path")
foreach(_timeout QUORELL_CURL_TIMEOUT_S QUORELL_TOOL_TIMEOUT_S)
  set(_seconds_rule "must be a whole number of seconds from 1 to 3600")
  quorell_require(${_timeout} "^[1-9][0-9]?[0-9]?[0-9]?$" "${_seconds_rule}")
  if(${_timeout} GREATER 3600)
    message(FATAL_ERROR "${_timeout} = ${${_timeout}} is not valid: ${_seconds_rule}")
  endif()
endforeach()
set(_wait_rule "must be a whole number of seconds from 1 to 86400")
quorell_require(QUORELL_MAX_WAIT_S "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" "${_wait_rule}")
if(QUORELL_MAX_WAIT_S GREATER 86400)
  message(FATAL_ERROR "QUORELL_MAX_WAIT_S = ${QUORELL_MAX_WAIT_S} is not valid: ${_wait_rule}")
endif()
list(LENGTH QUORELL_FOOTER_TEXT _lines)
if(NOT _lines EQUAL 2)
  message(FATAL_ERROR "QUORELL_FOOTER_TEXT = \"${QUORELL_FOOTER_TEXT}\" is not valid: must be two lines separated by one semicolon")
endif()
foreach(_picture QUORELL_LOGO QUORELL_ICON)
  if(NOT EXISTS "${${_picture}}" OR NOT "${${_picture}}" MATCHES "\\.png$")
    message(FATAL_ERROR "${_picture} = \"${${_picture}}\" is not valid: must name an existing PNG file")
  endif()
endforeach()

# Text settings become C++ string literals; escape what a literal cannot hold as is.
function(quorell_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The values a deployment has not made its own yet: the published keys, and names under the
# reserved .example domain, which resolve nowhere. scripts/release warns of them, and signs such
# a release only when asked to.
set(_placeholders)
foreach(_key APP_KEY_TEXT PASSWORD_KEY)
  if(QUORELL_${_key} STREQUAL _quorell_published_${_key})
    list(APPEND _placeholders QUORELL_${_key})
  endif()
endforeach()
foreach(_name REGISTRATION_HOST HELP_HOST WEBSITE CONTACT_EMAIL)
  if(QUORELL_${_name} MATCHES "[.@]example(:[0-9]+)?$")
    list(APPEND _placeholders QUORELL_${_name})
  endif()
endforeach()
if(QUORELL_DESKTOP_ID MATCHES "^example\\.")
  list(APPEND _placeholders QUORELL_DESKTOP_ID)
endif()
set(QUORELL_PLACEHOLDERS "${_placeholders}" CACHE INTERNAL
  "the deployer's values still at a published default or placeholder")

# Where the Debian package puts the programs. A client that runs from there is a system
# install: its folder is not a user's to write, so each user's store lives in that user's own
# data folder. macOS has no such package.
set(QUORELL_SYSTEM_PREFIX "/usr")
set(QUORELL_SYSTEM_PROGRAMS "lib/quorell")
if(APPLE)
  set(QUORELL_SYSTEM_FOLDER "")
else()
  set(QUORELL_SYSTEM_FOLDER "${QUORELL_SYSTEM_PREFIX}/${QUORELL_SYSTEM_PROGRAMS}")
endif()

list(GET QUORELL_FOOTER_TEXT 0 _footer1)
list(GET QUORELL_FOOTER_TEXT 1 _footer2)
set(QUORELL_VERSION "${PROJECT_VERSION}")
foreach(_name REGISTRATION_HOST HELP_HOST WEBSITE CONTACT_EMAIL APP_KEY_TEXT PASSWORD_KEY
              IDENTITY_TOOL PROFILER_TOOL VERSION SYSTEM_FOLDER)
  quorell_cxx_literal(QUORELL_${_name}_LITERAL "${QUORELL_${_name}}")
endforeach()
quorell_cxx_literal(QUORELL_FOOTER_LINE1_LITERAL "${_footer1}")
quorell_cxx_literal(QUORELL_FOOTER_LINE2_LITERAL "${_footer2}")
foreach(_name CURL_TIMEOUT_S TOOL_TIMEOUT_S MAX_WAIT_S)
  set(QUORELL_${_name}_LITERAL "${QUORELL_${_name}}")
endforeach()

# Each field of DeployValues (base/settings.h) and the setting it holds, in the fields' order.
set(QUORELL_DEPLOY_FIELDS
  registrationHost=REGISTRATION_HOST helpHost=HELP_HOST website=WEBSITE
  contactEmail=CONTACT_EMAIL footerLine1=FOOTER_LINE1 footerLine2=FOOTER_LINE2
  appKeyText=APP_KEY_TEXT passwordKey=PASSWORD_KEY identityTool=IDENTITY_TOOL
  profilerTool=PROFILER_TOOL curlTimeout=CURL_TIMEOUT_S toolTimeout=TOOL_TIMEOUT_S
  maxWait=MAX_WAIT_S version=VERSION systemFolder=SYSTEM_FOLDER)

# Writes the generated header to path from the QUORELL_<setting>_LITERAL values in scope.
function(quorell_write_buildsettings path)
  set(_fields)
  foreach(_pair ${QUORELL_DEPLOY_FIELDS})
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _field)
    list(GET _pair 1 _setting)
    list(APPEND _fields ".${_field} = ${QUORELL_${_setting}_LITERAL}")
  endforeach()
  list(JOIN _fields ", " QUORELL_DEPLOY_INITIALIZER)
  configure_file("${QUORELL_SETTINGS_DIR}/buildsettings.h.in" "${path}" @ONLY)
endfunction()

set(QUORELL_SETTINGS_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(QUORELL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
quorell_write_buildsettings("${QUORELL_GENERATED_DIR}/quorell/buildsettings.h")

# Only the few files that hand a build's values on include the header (the client's main(), the
# service's, the tests' fixtures): changing a value recompiles those and links.
add_library(quorell_buildsettings INTERFACE)
target_include_directories(quorell_buildsettings INTERFACE "${QUORELL_GENERATED_DIR}")
target_link_libraries(quorell_buildsettings INTERFACE quorell_base)

# The demo's client (quorell-demo, ./scripts/run) is the same client with the reference
# service on this machine as its registration and help hosts, in the same build as the tests:
# its values are a header of their own, read by its main() alone.
set(QUORELL_DEMO_PORT "8443" CACHE STRING "port of the demo's local sign-in service (1-65535)")
quorell_require(QUORELL_DEMO_PORT "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" "must be a port number from 1 to 65535")
if(QUORELL_DEMO_PORT GREATER 65535)
  message(FATAL_ERROR "QUORELL_DEMO_PORT = ${QUORELL_DEMO_PORT} is not valid: must be a port number from 1 to 65535")
endif()
function(quorell_demo_settings)
  # The registration and help hosts are the same local service, told apart by name.
  quorell_cxx_literal(QUORELL_REGISTRATION_HOST_LITERAL "localhost:${QUORELL_DEMO_PORT}")
  quorell_cxx_literal(QUORELL_HELP_HOST_LITERAL "127.0.0.1:${QUORELL_DEMO_PORT}")
  quorell_cxx_literal(QUORELL_WEBSITE_LITERAL "localhost")
  quorell_write_buildsettings("${CMAKE_BINARY_DIR}/generated-demo/quorell/buildsettings.h")
endfunction()
quorell_demo_settings()
add_library(quorell_demosettings INTERFACE)
target_include_directories(quorell_demosettings INTERFACE "${CMAKE_BINARY_DIR}/generated-demo")
target_link_libraries(quorell_demosettings INTERFACE quorell_base)
