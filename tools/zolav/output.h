// What a command prints: lines for people, or one JSON document for scripts,
// and a failure as one line (or document) naming the operation and the result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace zolav::cli {

// Members stay in the order a command sets them.
using Json = nlohmann::ordered_json;

// One document as the tool prints it: compact, UTF-8 as it is.
std::string Dump(const Json& doc);

class Output {
public:
    Output(bool json, std::string operation) : json_(json), operation_(std::move(operation)) {}

    void Line(const std::string& text);
    Json& Doc() { return doc_; }
    bool json() const { return json_; }

    int Succeed();
    int Fail(std::int32_t code, const std::string& step = {});
    int FailText(std::int32_t code, const std::string& text, const std::string& step = {});
    // A failure of the tool's own (a file, a PIN that cannot be read, no
    // confirmation): it has no result code.
    int Refuse(const std::string& text, const std::string& step = {});

private:
    bool json_;
    std::string operation_;
    Json doc_ = Json::object();
};

// Tells the user what the tool waits for when a call takes longer than half a second.
class WaitNotice {
public:
    explicit WaitNotice(std::string what);
    ~WaitNotice();

private:
    void Run();
    std::string what_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace zolav::cli
