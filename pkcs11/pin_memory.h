// The PINs this process gave, for each token it logged in to: the one of its
// own login, which the module verifies again when the token has dropped that
// login (another program logged the token out), and the last one the token
// refused, which is not sent again. They live in one page that is kept out of
// swap and core dumps and wiped at log-out and finalisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolav::pkcs11 {

inline constexpr std::size_t kPinLength = 8;

class PinMemory {
public:
    struct Entry {
        bool set = false;
        std::uint8_t pin[kPinLength];
        char serial[17];  // the token's, as text: a PIN belongs to one token
    };
    // The token's entries (serial as text); a token not met yet gets a free
    // pair, or, with every pair taken, the one used longest ago.
    Entry* own(const std::string& serial) { return Find(serial, false); }
    Entry* refused(const std::string& serial) { return Find(serial, true); }
    // Every token's, at finalisation.
    void ForgetAll();
    static void Keep(Entry* e, const std::uint8_t* pin, const std::string& serial);
    static bool Holds(const Entry* e, const std::uint8_t* pin, const std::string& serial);
    static void Forget(Entry* e);

private:
    static constexpr std::size_t kTokens = 16;
    struct Pair {
        char serial[17];
        std::uint64_t used;  // when last chosen, in choices made
        Entry own, refused;
    };
    struct Held {
        std::uint64_t choices;
        Pair pairs[kTokens];
    };
    static_assert(sizeof(Held) <= 4096, "the kept PINs fit their locked page");
    Entry* Find(const std::string& serial, bool refused);
    // Allocated on first use; without locked memory no PIN is kept.
    static Held* Page();
};

}  // namespace zolav::pkcs11
