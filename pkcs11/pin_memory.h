// The PINs this process gave: the one of its own login, which the module
// verifies again when the token has dropped that login (another program
// logged the token out), and the last one the token refused, which is not
// sent again. They live in one page that is kept out of swap and core dumps
// and wiped at log-out and finalisation.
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
    Entry* own() { return Page() ? &Page()->own : nullptr; }
    Entry* refused() { return Page() ? &Page()->refused : nullptr; }
    static void Keep(Entry* e, const std::uint8_t* pin, const std::string& serial);
    static bool Holds(const Entry* e, const std::uint8_t* pin, const std::string& serial);
    static void Forget(Entry* e);

private:
    struct Held {
        Entry own, refused;
    };
    // Allocated on first use; without locked memory no PIN is kept.
    static Held* Page();
};

}  // namespace zolav::pkcs11
