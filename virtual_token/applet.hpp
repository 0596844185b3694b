// The token's smart-card applet: the command APDUs it understands, its access rules, the
// chaining of long answers and the PIN state. It sees only APDUs and answers them; how they
// travelled (plain or through the protected channel) is told to it by the device.
#pragma once

#include <optional>
#include <string>

#include "profile.hpp"
#include "store.hpp"

namespace zolav::vtoken {

// An applet answer is a response APDU (data, SW1, SW2) or, for a refusal the applet gives
// as text rather than as a status word, one of the token's error texts.
struct AppletAnswer {
    Bytes response;
    std::optional<std::string> error_text;
};

inline constexpr const char* kNoAuth = "NO AUTH";

class Applet {
public:
    Applet(const Profile& profile, TokenStore& store) : profile_(profile), store_(store) {}

    AppletAnswer process(std::span<const std::uint8_t> apdu, bool via_protected_channel);

    // Ends the PIN verification (log out, closing message, applet session closed).
    void log_out();
    // Forgets everything that does not persist: verification, chained answers, selections.
    void reset_volatile();

    // A finger of user finger / 3 was recognised: the PIN file and PIN reset follow that user.
    void fingerprint_matched(int finger);
    // Message 176: the PIN of the selected user goes back to the profile's PIN and its retry
    // counter to the full count, but only for the user whose finger was recognised last.
    bool reset_pin_after_fingerprint();

    int current_user() const { return current_user_; }
    bool verified() const { return verified_; }

    // Whether the host is to send this APDU through the protected channel.
    static bool is_protected(std::span<const std::uint8_t> apdu);
    // Whether bytes have the shape of a command APDU of a class this applet knows; a 182
    // message that does not decrypt to one was sealed under another key.
    static bool looks_like_apdu(std::span<const std::uint8_t> apdu);

private:
    struct Apdu {
        std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
        Bytes data;
        bool has_lc = false;
        std::optional<int> le;  // 1 to 256
    };
    static std::optional<Apdu> parse(std::span<const std::uint8_t> raw);

    AppletAnswer answer(Bytes data, std::uint16_t sw = 0x9000);
    static AppletAnswer status(std::uint16_t sw);

    AppletAnswer select(const Apdu& a);
    AppletAnswer get_data(const Apdu& a);
    AppletAnswer read_record(const Apdu& a);
    AppletAnswer update_record(const Apdu& a);
    AppletAnswer read_binary(const Apdu& a);
    AppletAnswer put_data(const Apdu& a);
    AppletAnswer verify(const Apdu& a);
    AppletAnswer set_pin(const Apdu& a);
    AppletAnswer delete_object(const Apdu& a);
    AppletAnswer private_key(const Apdu& a);
    AppletAnswer device_auth(const Apdu& a);
    AppletAnswer continue_answer(const Apdu& a);

    const Profile& profile_;
    TokenStore& store_;
    bool verified_ = false;
    int current_user_ = 0;
    int fingerprint_user_ = -1;
    int binary_object_ = -1;  // slot object chosen by the last READ BINARY with P1 bit 7 set
    // A long answer waiting for GET RESPONSE (00 C0) and then its continuation (00 F0).
    Bytes pending_;
    int pending_stage_ = 0;  // 0 none, 1 announced by 61 xx, 2 first part delivered
    int pending_announced_ = 0;
};

}  // namespace zolav::vtoken
