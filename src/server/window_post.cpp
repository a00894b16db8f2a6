// The one post-and-retry of the messages to the gateway's other windows.
#include "server/window_post.h"

namespace velmora {

void WindowPost::Post(uint32_t message, int32_t wParam, int32_t lParam) {
    if (handle_ == 0) handle_ = host_.FindWindow(title_);
    if (handle_ == 0) return;
    if (host_.PostMessage(handle_, message, wParam, lParam)) return;
    // The program was restarted: its old handle is gone.
    handle_ = host_.FindWindow(title_);
    if (handle_ != 0) host_.PostMessage(handle_, message, wParam, lParam);
}

}  // namespace velmora
