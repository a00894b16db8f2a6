// The font fix-up of the window and the dialogs: on systems of the NT family from version 5.1
// on, controls in a "Sans" font get "Microsoft Sans Serif".
#pragma once

class QWidget;

namespace velmora {

struct SystemVersion {
    bool platformNt = false;
    int major = 0;
    int minor = 0;
};

// This system; not of the NT family.
SystemVersion QuerySystemVersion();
bool WantsSansSerifFont(const SystemVersion& version);

void AdjustFonts(QWidget* window, const SystemVersion& version);
void AdjustFonts(QWidget* window);

}  // namespace velmora
