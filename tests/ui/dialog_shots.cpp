// Holds zolav-dialog's two windows open, one after the other, for pictures
// of the screen (scripts/dialog-shots): the fingerprint dialog in the middle
// of a scan, then the busy window, in the user's language.
//
//   dialog_shots PROGRAM DIR
//
// For each window it writes DIR/NAME.ready once the window is up and waits
// for DIR/NAME.done.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "protocol/prompts.h"
#include "ui/dialog_process.h"
#include "ui/texts.h"

namespace ui = zolav::ui;
namespace wire = zolav::ui::wire;

namespace {

bool Hold(const std::string& program, const std::string& dir, const char* name, char window) {
    const ui::text::Language language = ui::text::UserLanguage();
    ui::DialogFace face;
    face.line1 = ui::text::Localized(zolav::protocol::kPromptTiming, language);
    face.line2 = ui::text::Localized(zolav::protocol::kPromptTimingScan, language);
    face.picture = ui::kBitmapFrame3;
    face.okEnabled = false;
    ui::DialogProcess process;
    if (!process.Start(program)) return false;
    std::string hello{static_cast<char>(wire::kVersion), window, wire::LanguageCode(language)};
    if (window == wire::kFingerprintWindow) hello += wire::FacePayload(face);
    std::string records = wire::Record(wire::kHello, hello);
    if (window == wire::kBusyWindow) records += wire::Record(wire::kShow);
    if (!process.Send(records)) return false;
    wire::RecordReader reader;
    for (;;) {
        if (auto r = reader.Next()) {
            if (r->first == wire::kReady) break;
            continue;
        }
        pollfd p{process.fd(), POLLIN, 0};
        ::poll(&p, 1, 60000);
        if (!process.Receive(reader) && !reader.Next()) return false;
    }
    std::ofstream(dir + "/" + name + ".ready") << "up\n";
    while (!std::filesystem::exists(dir + "/" + name + ".done"))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    process.Send(wire::Record(wire::kEnd));
    process.Finish(std::chrono::seconds(3));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dialog_shots PROGRAM DIR\n");
        return 2;
    }
    if (!Hold(argv[1], argv[2], "fingerprint", wire::kFingerprintWindow) ||
        !Hold(argv[1], argv[2], "busy", wire::kBusyWindow)) {
        std::fprintf(stderr, "dialog_shots: no window\n");
        return 1;
    }
    return 0;
}
