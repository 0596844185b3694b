/*
 * Hands out the runner that shows a dialog: the atomic override pointer if one is stored, else the
 * platform's.
 */
#include "ui/platform_runner.h"

#include <atomic>

namespace zolav::ui {
namespace {

std::atomic<ModalRunner*> testRunner{nullptr};

}  // namespace

ModalRunner& CurrentRunner() {
    ModalRunner* runner = testRunner.load();
    return runner != nullptr ? *runner : PlatformRunner();
}

void SetRunnerForTesting(ModalRunner* runner) { testRunner.store(runner); }

}  // namespace zolav::ui
