// An in-memory USB bus for the link's unit tests and the fuzz targets:
// records every write and every read request, answers reads from a script of
// packets, and can answer each write as it arrives.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/pipe_channel.h"
#include "link/usb_bus.h"

namespace zolav::link::testing {

using Bytes = std::vector<std::uint8_t>;

struct FakeToken {
    std::mutex lock;
    std::vector<Bytes> writes;
    std::vector<std::size_t> readRequests;  // lengths asked for
    std::vector<int> readTimeouts;          // the time-out of each of them, in ms
    // What PIPE1 delivers, in order. Like a token's answer, a packet here
    // arrives while a read waits for it: a read that only takes what has
    // already arrived (time-out 0) finds none of them.
    std::deque<Bytes> packets;
    // Packets that have arrived already, unasked (a duplicated answer): every
    // read takes these first.
    std::deque<Bytes> stray;
    std::vector<std::array<std::uint8_t, 8>> controls;
    Bytes configuration = Bytes{9, 2, 32, 0, 1, 1, 0, 0x80, 50};
    std::string plug;           // what the device reports as its plug; empty: none
    bool controlsFail = false;  // every control request is refused
    bool unplugged = false;
    bool pipesOpen = true;
    // A slow token: each read of `packets` is answered this many ms late.
    int dripMs = 0;
    // Called with every write, outside the token's lock, so it may queue
    // the answer to it.
    std::function<void(const Bytes& written)> onWrite;
    // Called as every read starts, outside the token's lock: a read that
    // takes as long as the test wants.
    std::function<void()> onRead;
    // The reads under way, and whether a device was closed under one.
    std::atomic<int> readsUnderWay{0};
    std::atomic<bool> closedUnderRead{false};

    // Forgets what was written and asked for (a fuzz run makes millions).
    void Forget() {
        std::lock_guard<std::mutex> guard(lock);
        writes.clear();
        readRequests.clear();
        readTimeouts.clear();
        controls.clear();
    }

    // An answer as the token sends it: a 3-byte header, then data in <= 64-byte packets.
    void Answer(std::uint8_t code, const Bytes& data, std::size_t announced = SIZE_MAX) {
        std::lock_guard<std::mutex> guard(lock);
        const std::size_t n = announced == SIZE_MAX ? data.size() : announced;
        packets.push_back({code, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)});
        for (std::size_t at = 0; at < data.size(); at += 64)
            packets.emplace_back(data.begin() + static_cast<long>(at),
                                 data.begin() + static_cast<long>(std::min(data.size(), at + 64)));
    }
    std::vector<std::size_t> WriteSizes() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::size_t> sizes;
        for (const auto& w : writes) sizes.push_back(w.size());
        return sizes;
    }
    Bytes Written() {
        std::lock_guard<std::mutex> guard(lock);
        Bytes all;
        for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }
};

class FakeDevice final : public UsbDevice {
public:
    explicit FakeDevice(std::shared_ptr<FakeToken> token) : token_(std::move(token)) {}
    ~FakeDevice() override {
        if (token_->readsUnderWay.load() > 0) token_->closedUnderRead = true;
    }
    bool OpenPipe(int n) override {
        open_[static_cast<std::size_t>(n)] = token_->pipesOpen;
        return open_[static_cast<std::size_t>(n)];
    }
    int Control(const std::array<std::uint8_t, 8>& setup, std::uint8_t* data) override {
        std::lock_guard<std::mutex> guard(token_->lock);
        token_->controls.push_back(setup);
        if (token_->controlsFail) return UsbControlFailed;
        const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
        if (setup[0] & 0x80) std::memcpy(data, token_->configuration.data(), std::min(length, token_->configuration.size()));
        return UsbOk;
    }
    int Write(const std::uint8_t* data, std::size_t length) override {
        {
            std::lock_guard<std::mutex> guard(token_->lock);
            if (token_->unplugged || !open_[0]) return UsbWriteFailed;
            token_->writes.emplace_back(data, data + length);
        }
        if (token_->onWrite) token_->onWrite(Bytes(data, data + length));
        return UsbOk;
    }
    int Read(std::uint8_t* buffer, std::size_t length, std::size_t& received, int timeoutMs) override {
        struct UnderWay {
            std::atomic<int>& count;
            explicit UnderWay(std::atomic<int>& c) : count(c) { ++count; }
            ~UnderWay() { --count; }
        } underWay(token_->readsUnderWay);
        if (token_->onRead) token_->onRead();
        if (token_->dripMs > 0 && timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(token_->dripMs, timeoutMs)));
        std::lock_guard<std::mutex> guard(token_->lock);
        token_->readRequests.push_back(length);
        token_->readTimeouts.push_back(timeoutMs);
        if (token_->unplugged || !open_[1]) return UsbFailed;
        std::deque<Bytes>& from = !token_->stray.empty() || timeoutMs == 0 ? token_->stray : token_->packets;
        if (from.empty()) return UsbReadTimedOut;
        Bytes packet = std::move(from.front());
        from.pop_front();
        if (packet.size() > length) return UsbFailed;  // an overflow: the packet is lost
        if (!packet.empty()) std::memcpy(buffer, packet.data(), packet.size());
        received = packet.size();
        return UsbOk;
    }
    std::string Plug() const override { return token_->plug; }

private:
    std::shared_ptr<FakeToken> token_;
    std::array<bool, 4> open_{};
};

class FakeBus final : public UsbBackend {
public:
    std::vector<std::shared_ptr<FakeToken>> tokens;
    std::vector<bool> busy;  // opened by another process
    std::string pathPrefix = "fake:";

    std::shared_ptr<FakeToken> Add() {
        tokens.push_back(std::make_shared<FakeToken>());
        busy.push_back(false);
        return tokens.back();
    }
    int CountTokens() override { return static_cast<int>(tokens.size()); }
    bool FindTokenPath(int memberIndex, std::string& path) override {
        if (memberIndex < 0 || static_cast<std::size_t>(memberIndex) >= tokens.size()) return false;
        path = pathPrefix + std::to_string(memberIndex);
        return true;
    }
    std::unique_ptr<UsbDevice> Open(const std::string& path) override {
        const std::size_t i = std::stoul(path.substr(pathPrefix.size()));
        if (i >= tokens.size() || busy[i]) return nullptr;
        return std::make_unique<FakeDevice>(tokens[i]);
    }
};

}  // namespace zolav::link::testing
