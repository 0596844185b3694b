#include "link/link_context.h"

#include <cstdlib>
#include <new>

namespace zolav::link {
namespace {

// The one variable kept per thread: which token its exports act on.
thread_local int Selection = -1;

// A test's process state while one stands in.
std::atomic<LinkProcess*> StandingIn{nullptr};

}  // namespace

LinkProcess& LinkProcess::Get() {
    if (LinkProcess* test = StandingIn.load(std::memory_order_acquire)) return *test;
    // Never destroyed: another library's destructor may still call an export.
    static LinkProcess* const process = new LinkProcess;
    return *process;
}

LinkProcess::StandIn::StandIn(LinkProcess& process)
    : before_(StandingIn.exchange(&process, std::memory_order_acq_rel)) {}

LinkProcess::StandIn::~StandIn() { StandingIn.store(before_, std::memory_order_release); }

UsbBackend& LinkProcess::BusBySetting() {
    if (testBackend_ != nullptr) return *testBackend_;
    const char* dir = std::getenv("ZOLAV_VIRTUAL_BUS");
    if (dir == nullptr || *dir == '\0') return PlatformUsbBackend();
    auto& bus = virtualBuses_[dir];
    if (!bus) bus = MakeVirtualUsbBackend(dir);
    return *bus;
}

UsbBackend& LinkProcess::ChooseBackendAnew() {
    chosen_ = &BusBySetting();
    return *chosen_;
}

UsbBackend& LinkProcess::Backend() {
    if (chosen_ == nullptr || testBackend_ != nullptr) chosen_ = &BusBySetting();
    return *chosen_;
}

LinkContext& LinkProcess::ContextFor(int selection) {
    support::MutexLock guard(contextsLock);
    std::unique_ptr<LinkContext>& context = contexts_[selection];
    if (!context) context = std::make_unique<LinkContext>(selection);
    return *context;
}

LinkContext& LinkProcess::Caller() {
    const int selection = Selection;
    if (selection < 0) {
        support::MutexLock guard(contextsLock);
        if (current_ != nullptr) return *current_;
    }
    return ContextFor(selection);
}

LinkContext& LinkProcess::CallerTarget() { return ContextFor(Selection); }

void LinkProcess::MakeCurrent(LinkContext& context) {
    support::MutexLock guard(contextsLock);
    current_ = &context;
}

std::vector<LinkContext*> LinkProcess::Contexts() {
    support::MutexLock guard(contextsLock);
    std::vector<LinkContext*> all;
    for (const auto& [selection, context] : contexts_) all.push_back(context.get());
    return all;
}

void LinkProcess::ForgetScanHoldsInChild() {
    new (&contextsLock) support::Mutex;
    support::MutexLock guard(contextsLock);
    for (const auto& [selection, context] : contexts_) {
        new (&context->scanLock) support::Mutex;
        support::MutexLock scan(context->scanLock);
        context->scanHold = LockTake{};
    }
}

bool LinkProcess::MemberOpenElsewhere(int member, const LinkContext& except) {
    support::MutexLock guard(contextsLock);
    for (const auto& [selection, context] : contexts_) {
        if (context.get() == &except) continue;
        const std::shared_ptr<DeviceRecord> record = context->PinDevice();
        if (record != nullptr && record->member == member) return true;
    }
    return false;
}

int CallerSelection() { return Selection; }

void SelectForCaller(int selection) { Selection = selection; }

std::thread StartOnCallersToken(std::function<void()> body) {
    return std::thread([selection = Selection, body = std::move(body)] {
        Selection = selection;
        body();
    });
}

}  // namespace zolav::link
