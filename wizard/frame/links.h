// The program's addresses, in one place: the help page, the product's web
// page, and the maker's web and mail addresses of the About box.
#pragma once

#include <QString>
#include <QUrl>

inline constexpr const char* kHelpPageAddress = "https://www.kelvora.example/archive-recovery/help/";
inline constexpr const char* kProductPageAddress = "https://www.kelvora.example/archive-recovery/";
inline constexpr const char* kCompanyWebAddress = "https://www.kelvora.example/";
inline constexpr const char* kSupportMailAddress = "support@kelvora.example";
inline constexpr const char* kSalesMailAddress = "sales@kelvora.example";

// The help page shipped beside the program, relative to its folder.
inline constexpr const char* kShippedHelpPage = "help/index.html";

// The help page to open: the shipped one when it is there, else the online one.
QUrl HelpPageUrl();
