// zolav-vtoken: the software token as a program, for demos, development and tests that run
// the host libraries in other processes.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "vtoken.hpp"

namespace {

void usage() {
    std::cerr << "usage: zolav-vtoken --bus DIR [--name NAME] [--profile FILE] [--state DIR] [--tcp]\n"
                 "  Listens on DIR/NAME.sock (NAME defaults to vtoken) as a token of the virtual bus,\n"
                 "  with the control socket DIR/NAME.ctl; --tcp also listens on 127.0.0.1 and writes\n"
                 "  DIR/NAME.tcp. The state (keys, certificates, written data) lives in --state,\n"
                 "  by default DIR/NAME.state.\n";
}

}  // namespace

int main(int argc, char** argv) {
    zolav::vtoken::TokenConfig config;
    // An option's value is taken by advancing the loop's own index, so it is never read as an
    // option itself. For --bus /tmp/b the lambda moves i from 1 to 2, and the loop goes on at 3.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "zolav-vtoken: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--bus") config.bus_dir = value();
        else if (arg == "--name") config.name = value();
        else if (arg == "--profile") config.profile_file = value();
        else if (arg == "--state") config.state_dir = value();
        else if (arg == "--tcp") config.tcp = true;
        else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "zolav-vtoken: unknown argument " << arg << "\n";
            usage();
            return 2;
        }
    }
    // The bus directory is the one setting without a default, so its absence ends the run with the
    // usage text and status 2, like other argument errors.
    if (config.bus_dir.empty()) {
        usage();
        return 2;
    }

    // Signals are taken synchronously so that the sockets are always removed on the way out.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before the token exists, because a thread inherits the mask of the thread that
    // starts it. The token's own threads then never take these signals, and one that arrives
    // during a slow start stays pending until the wait below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        zolav::vtoken::Token token(config);
        std::cout << "zolav-vtoken: " << config.name << " listening on " << token.socket_path().string();
        if (token.tcp_port()) std::cout << " and 127.0.0.1:" << token.tcp_port();
        std::cout << std::endl;
        // The wait ends every 100 ms, which bounds how long a stop asked for over the control
        // socket goes unnoticed.
        timespec tick{0, 100 * 1000 * 1000};
        while (!token.stop_requested()) {
            int sig = sigtimedwait(&signals, nullptr, &tick);
            // A timeout or an interruption returns -1, and the loop then looks at the stop request
            // again.
            if (sig > 0) break;
        }
        token.stop();
    } catch (const std::exception& e) {
        std::cerr << "zolav-vtoken: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
