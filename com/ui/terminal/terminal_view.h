// The fingerprint dialog on a terminal: the same texts on stderr, the same
// run. OK is Enter when stdin is a terminal ("c" and Enter is the cancel
// button); otherwise nobody could answer, so OK is given at once. It speaks
// the user's language (text::UserLanguage), unless told which.
#pragma once

#include <optional>

#include "ui/dialog_view.h"
#include "ui/texts.h"

namespace zolav::ui {

class TerminalRunner final : public ModalRunner {
public:
    // The descriptors to read keys from and to write the texts to.
    explicit TerminalRunner(int input = 0, int output = 2, std::optional<text::Language> language = std::nullopt)
        : input_(input), output_(output), language_(language) {}
    bool RunModal(DialogEvents& events) override;

private:
    int input_;
    int output_;
    std::optional<text::Language> language_;
};

}  // namespace zolav::ui
