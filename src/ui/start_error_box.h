// The message box of a start that cannot go on. Its own file because the box's title follows a
// rule of the window system: an empty title would show the program's name instead of nothing.
#pragma once

#include <QMessageBox>
#include <memory>
#include <string>

namespace velmora {

// A box with the message and an OK button, titled with title; an empty title shows nothing.
std::unique_ptr<QMessageBox> StartErrorBox(const std::string& title, const std::string& message);

}  // namespace velmora
