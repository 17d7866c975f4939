#pragma once

#include <QString>

#include <string>
#include <string_view>

// Text crosses between the core (UTF-8 bytes in std::string) and Qt (QString) here only.
namespace quorell {

inline QString FromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ToUtf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

} // namespace quorell
