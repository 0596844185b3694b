/*
 * Turns a command's outcome into text or one JSON document and returns the exit status that goes
 * with it. Lines and documents go to standard output, plain failures to standard error. WaitNotice
 * stands apart: its thread prints once if the object outlives 500 ms.
 */
#include "output.h"

#include <iostream>

#include "options.h"
#include "results.h"

namespace zolav::cli {

// -1 keeps the document on one line; bytes that are not valid UTF-8 are replaced, where the
// default handler would throw.
std::string Dump(const Json& doc) { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Output::Line(const std::string& text) {
    if (!json_) std::cout << text << std::endl;  // in order with the dialog's lines on stderr
}

int Output::Succeed() {
    if (json_) {
        doc_["ok"] = true;
        std::cout << Dump(doc_) << "\n";
    }
    return 0;
}

int Output::Fail(std::int32_t code, const std::string& step) { return FailText(code, FailureText(code), step); }

int Output::FailText(std::int32_t code, const std::string& text, const std::string& step) {
    const std::string what = step.empty() ? operation_ : operation_ + ": " + step;
    if (json_) {
        // A fresh document, so members the command already put in doc_ do not appear in a failure.
        Json doc = {{"ok", false}, {"operation", what}, {"code", code}, {"message", text}};
        std::cout << Dump(doc) << "\n";
    } else {
        std::cerr << "zolav: " << what << ": " << CodeText(code) << " " << text << "\n";
    }
    return kExitFailure;
}

int Output::Refuse(const std::string& text, const std::string& step) {
    const std::string what = step.empty() ? operation_ : operation_ + ": " + step;
    if (json_)
        std::cout << Dump(Json{{"ok", false}, {"operation", what}, {"message", text}}) << "\n";
    else
        std::cerr << "zolav: " << what << ": " << text << "\n";
    return kExitFailure;
}

WaitNotice::WaitNotice(std::string what) : what_(std::move(what)), thread_([this] { Run(); }) {}

WaitNotice::~WaitNotice() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WaitNotice::Run() {
    std::unique_lock<std::mutex> guard(lock_);
    // wait_for is false only if the time ran out with done_ still unset; an early end prints
    // nothing.
    if (!wake_.wait_for(guard, std::chrono::milliseconds(500), [this] { return done_; }))
        std::cerr << "zolav: waiting for " << what_ << "...\n";
}

}  // namespace zolav::cli
