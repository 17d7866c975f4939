#pragma once

#include <string>
#include <string_view>

namespace quorell {

// What the service serves besides the sign-in reply. The pages carry no inline script or
// style: the Content-Security-Policy admits only the service's own files.

// The page that shows a code and turns to "Signed in" once a client has vouched for it.
std::string SignInPage(std::string_view code);
// /signin.js: follows the code's state through /status and updates the page.
std::string_view SignInScript();
// /quorell.css: the pages' style.
std::string_view StyleSheet();
// The help host's page; the master password's section is #passwd.
std::string HelpPage();
// /apps/: the products that sign in with Quorell.
std::string AppsPage();
// /status: {"code": ..., "state": ...}, every character that could end a script escaped.
std::string StatusJson(std::string_view code, std::string_view state);

std::string HtmlEscape(std::string_view text);

} // namespace quorell
