#pragma once

#include <QString>

#include <string>

// nlohmann::json takes standard strings: the reference server's routes turn Qt text into them with this.
inline std::string text(const QString &value)
{
    return value.toStdString();
}
