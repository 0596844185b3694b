/*
 * Chooses the view on each call, so swapping it leaves an already open scope unaffected.
 */
#include "busy_window.h"

namespace zolav::api {
namespace {
BusyWindowView* TestView = nullptr;
}

BusyWindowView& CurrentBusyWindow() { return TestView != nullptr ? *TestView : PlatformBusyWindow(); }

void SetBusyWindowForTesting(BusyWindowView* view) { TestView = view; }

}  // namespace zolav::api
