// The window's edge for byte strings: one byte a character in the Windows-1252 code page.
#pragma once

#include <QString>
#include <string>

namespace velmora {

QString FromAnsi(const std::string& bytes);
// Characters outside the code page become "?".
std::string ToAnsi(const QString& text);

}  // namespace velmora
