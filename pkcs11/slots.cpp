// Slots and tokens: one slot per present token, the listing that finds them,
// the one connection that sessions share, and the slot events.

#include "module.h"

#include <chrono>
#include <iterator>

#include "protocol/com_result.h"
#include "zolav/ZOLAV_api.h"
#include "zolav/ZOLAV_com.h"
#include "token_directory.h"

namespace zolav::pkcs11 {

namespace {

// Forgets the connection and the login; the sessions go at the end of the
// entry point (DropLostSessions), once nothing refers to them any more.
void ForgetConnection(Module& m) {
    m.open = false;
    m.loggedIn = m.pinVerified = false;
    m.user = 0;
    m.keysRead = false;
    for (Key& k : m.keys) Wipe(k.certificate);
    m.keys.clear();
    m.sessionsLost = true;
}

// Closes the connection. Only this process's own PIN login is logged out:
// the token's PIN state is the token's, shared by every program that uses
// it, and a program that only looked (a listing, the token's information, a
// session without a login) must not end another program's login. The
// closing message of bioCloseOut ends the verification too, so such a close
// leaves the session by disconnecting alone.
void Disconnect(bool ownLogin) {
    if (ownLogin) {
        bioCloseOut();
        return;
    }
    zolav::tokens::CloseKeepingLogins();
}

std::vector<CK_SLOT_ID> PresentSlots(const Module& m) {
    std::vector<CK_SLOT_ID> slots;
    for (const TokenEntry& t : m.tokens) slots.push_back(t.slot);
    std::sort(slots.begin(), slots.end());
    return slots;
}

// Every slot the module knows: each token's seen so far, or the first slot
// while none was seen.
std::vector<CK_SLOT_ID> KnownSlots(const Module& m) {
    std::vector<CK_SLOT_ID> slots;
    for (const auto& [serial, slot] : m.slotOfSerial) slots.push_back(slot);
    if (slots.empty()) slots.push_back(kFirstSlot);
    std::sort(slots.begin(), slots.end());
    return slots;
}

bool SlotPresent(Module& m, CK_SLOT_ID slot) {
    ListTokens(m);
    return FindToken(m, slot) != nullptr;
}

// A token that came or went since the last event: its slot, or CKR_NO_EVENT.
CK_RV SlotEvent(Module& m, CK_SLOT_ID& slot) {
    ListTokens(m);
    const std::vector<CK_SLOT_ID> present = PresentSlots(m);
    if (present == m.lastPresent) return CKR_NO_EVENT;
    // The first slot whose token came or went.
    std::vector<CK_SLOT_ID> changed;
    std::set_symmetric_difference(present.begin(), present.end(), m.lastPresent.begin(), m.lastPresent.end(),
                                  std::back_inserter(changed));
    m.lastPresent = present;
    slot = changed.empty() ? kFirstSlot : changed.front();
    return CKR_OK;
}

}  // namespace

void Activate(Module& m, CK_SLOT_ID slot) {
    if (m.openSlot != slot) {
        Connection& active = m;
        m.parked[m.openSlot] = std::move(active);
        const auto it = m.parked.find(slot);
        if (it != m.parked.end()) {
            active = std::move(it->second);
            m.parked.erase(it);
        } else {
            active = Connection{};
        }
        m.openSlot = slot;
    }
    zolav::tokens::Select(m.open ? m.index : -1);
}

bool AnyOpen(const Module& m) {
    return m.open || std::any_of(m.parked.begin(), m.parked.end(), [](const auto& p) { return p.second.open; });
}

void ForEachOpen(Module& m, const std::function<void()>& body) {
    std::vector<CK_SLOT_ID> slots;
    if (m.open) slots.push_back(m.openSlot);
    for (const auto& [slot, c] : m.parked)
        if (c.open) slots.push_back(slot);
    for (const CK_SLOT_ID slot : slots) {
        Activate(m, slot);
        body();
    }
}

std::size_t SessionsOn(const Module& m, CK_SLOT_ID slot) {
    return static_cast<std::size_t>(
        std::count_if(m.sessions.begin(), m.sessions.end(), [&](const auto& e) { return e.second.slot == slot; }));
}

void DropLostSessions(Module& m) {
    std::vector<CK_SLOT_ID> lost;
    if (m.sessionsLost) lost.push_back(m.openSlot);
    m.sessionsLost = false;
    for (auto& [slot, c] : m.parked) {
        if (c.sessionsLost) lost.push_back(slot);
        c.sessionsLost = false;
    }
    if (lost.empty()) return;
    for (auto it = m.sessions.begin(); it != m.sessions.end();) {
        if (std::find(lost.begin(), lost.end(), it->second.slot) == lost.end()) {
            ++it;
            continue;
        }
        it->second.EndOperations();
        it = m.sessions.erase(it);
    }
}

// The login is over for this process: its kept PIN goes.
void ForgetOwnPin(Module& m) { PinMemory::Forget(m.pins.own(m.serial)); }

// The token went away: its sessions end; the next session opens it afresh.
CK_RV TokenLost(Module& m) {
    ++m.departures[m.openSlot];
    const bool own = m.pinVerified;
    ForgetConnection(m);
    ForgetOwnPin(m);
    Disconnect(own);
    return CKR_DEVICE_REMOVED;
}

bool LostResult(std::int32_t r) { return TokenGoneResult(r); }

// A bio result of a call on the open token as the standard's code; a token
// that went away ends its sessions.
CK_RV Checked(Module& m, std::int32_t r, ResultUse use) {
    const CK_RV rv = RvOfResult(r, use);
    return rv == CKR_DEVICE_REMOVED ? TokenLost(m) : rv;
}

// Lists the present tokens with their serials, which takes opening each in
// turn. While a token is open, a look could meet it under another index:
// then only their number is read, and a change of it leaves the open tokens
// alone in the list until the next listing with none open. Without a change in number the last
// listing stands (opening a token checks its serial, and lists anew when it
// is not the one expected), so that a program polling for slots does not
// keep opening the tokens, which would log out other programs' logins.
void ListTokens(Module& m, bool anew) {
    const int count = zolav::tokens::Count();
    if (AnyOpen(m)) {
        if (count == static_cast<int>(m.tokens.size())) return;
        const auto open = [&](CK_SLOT_ID slot) {
            if (slot == m.openSlot) return m.open;
            const auto it = m.parked.find(slot);
            return it != m.parked.end() && it->second.open;
        };
        std::vector<TokenEntry> kept;
        for (const TokenEntry& t : m.tokens) {
            if (open(t.slot))
                kept.push_back(t);
            else
                ++m.departures[t.slot];  // it may have gone: its handles go with the listing
        }
        m.tokens = std::move(kept);
        m.tokensListed = false;
        return;
    }
    if (!anew && m.tokensListed && count == static_cast<int>(m.tokens.size())) return;
    std::vector<TokenEntry> tokens;
    for (int index = 0; index < count; ++index) {
        const std::optional<zolav::tokens::Entry> look = zolav::tokens::Look(index);
        if (!look) continue;
        TokenEntry entry{*look};
        auto [it, added] = m.slotOfSerial.emplace(entry.serial, 0);
        if (added) it->second = kFirstSlot + m.slotOfSerial.size() - 1;
        entry.slot = it->second;
        tokens.push_back(std::move(entry));
    }
    for (const TokenEntry& before : m.tokens)
        if (std::none_of(tokens.begin(), tokens.end(), [&](const TokenEntry& t) { return t.slot == before.slot; }))
            ++m.departures[before.slot];
    m.tokens = std::move(tokens);
    m.tokensListed = true;
    if (!m.lastPresentSet) m.lastPresent = PresentSlots(m);
    m.lastPresentSet = true;
}

const TokenEntry* FindToken(const Module& m, CK_SLOT_ID slot) {
    for (const TokenEntry& t : m.tokens)
        if (t.slot == slot) return &t;
    return nullptr;
}

bool KnownSlot(const Module& m, CK_SLOT_ID slot) {
    const std::vector<CK_SLOT_ID> slots = KnownSlots(m);
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// Opens the slot's token, the one with the serial that the listing found
// there, beside the other slots' open tokens.
CK_RV OpenToken(Module& m, CK_SLOT_ID slot) {
    Activate(m, slot);
    if (m.open) return CKR_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ListTokens(m, attempt > 0);
        const TokenEntry* entry = FindToken(m, slot);
        if (entry == nullptr) return CKR_TOKEN_NOT_PRESENT;
        zolav::tokens::Select(entry->index);
        std::int32_t number = 0;
        const std::int32_t r = bioOpenin(&number);
        if (LostResult(r)) continue;
        if (r != 0) return CKR_DEVICE_ERROR;
        std::string serial, maker;
        if (const std::int32_t s = zolav::tokens::ReadIdentity(number, serial, maker); s != 0) {
            Disconnect(false);
            if (LostResult(s)) continue;
            return CKR_DEVICE_ERROR;
        }
        if (serial != entry->serial) {  // the tokens changed since the listing
            Disconnect(false);
            continue;
        }
        m.open = true;
        m.index = entry->index;
        m.number = number;
        m.serial = serial;
        m.maker = maker;
        m.keysRead = false;
        // The tries left show before anyone tries: a blocked PIN is known as such.
        ReadPinState(m);
        return CKR_OK;
    }
    return CKR_TOKEN_NOT_PRESENT;
}

void CloseToken(Module& m) {
    if (!m.open) return;
    const bool own = m.pinVerified;
    ForgetConnection(m);
    ForgetOwnPin(m);
    Disconnect(own);
}

}  // namespace zolav::pkcs11

using namespace zolav::pkcs11;

// ---- the entry points -------------------------------------------------------------------------

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    return Locked([&](Module& m) -> CK_RV {
        if (count == nullptr) return CKR_ARGUMENTS_BAD;
        ListTokens(m);
        return Output(tokenPresent ? PresentSlots(m) : KnownSlots(m), slots, count);
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        *info = CK_SLOT_INFO{};
        Fill(info->slotDescription, "zolav fingerprint token slot");
        Fill(info->manufacturerID, "zolav");
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (SlotPresent(m, slot) ? CKF_TOKEN_PRESENT : 0);
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {0, 0};
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return Locked([&](Module& m) -> CK_RV {
        if (!KnownSlot(m, slot)) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        if (!SlotPresent(m, slot)) return CKR_TOKEN_NOT_PRESENT;
        if (const CK_RV rv = OpenToken(m, slot); rv != CKR_OK) return rv;
        const std::string serial = m.serial, maker = m.maker;
        *info = CK_TOKEN_INFO{};
        Fill(info->label, "zolav " + serial);
        Fill(info->manufacturerID, maker);
        Fill(info->model, maker + " fingerprint");
        Fill(info->serialNumber, serial);
        // No protected authentication path: the token signs and decrypts only
        // once its PIN was verified, and programs that see the flag never ask
        // for one. The fingerprint login is there for those that ask for it
        // (a login with no PIN or an empty one).
        info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                      m.pinFlags;
        CK_ULONG rw = 0;
        for (const auto& [handle, s] : m.sessions) rw += (s.slot == slot && (s.flags & CKF_RW_SESSION)) ? 1 : 0;
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulSessionCount = SessionsOn(m, slot);
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulRwSessionCount = rw;
        info->ulMaxPinLen = kPinLength;
        info->ulMinPinLen = kPinLength;
        info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {0, 0};
        Fill(info->utcTime, "");
        // The connection lives with the sessions: a token changed in between
        // is met afresh by the next session.
        if (SessionsOn(m, slot) == 0) CloseToken(m);
        return CKR_OK;
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    const auto look = [&] {
        return Locked([&](Module& m) -> CK_RV {
            if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
            return SlotEvent(m, *slot);
        });
    };
    if (flags & CKF_DONT_BLOCK) return look();
    // Blocking: the module has no thread of its own, so the waiting thread
    // looks at the bus about four times a second, without the module's lock
    // in between.
    SlotWaits& waits = Waits();
    const unsigned started = waits.finalisations;
    for (;;) {
        if (waits.finalisations != started) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (const CK_RV rv = look(); rv != CKR_NO_EVENT) return rv;
        std::unique_lock<std::mutex> held(waits.mutex);
        waits.woken.wait_for(held, std::chrono::milliseconds(250), [&] { return waits.finalisations != started; });
    }
}

CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return Locked([](Module&) -> CK_RV { return CKR_FUNCTION_NOT_SUPPORTED; });
}

}  // extern "C"
