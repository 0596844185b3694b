// The token of the fuzz targets: the tests' in-memory bus with one token,
// whose in-pipe serves the packets a target queues and whose out-pipe can
// answer each message as it arrives.
#pragma once

#include "fake_bus.h"
#include "fuzz_input.h"

namespace zolav::fuzz {

// Connects the link to the fake token once, with an exchange lock of this
// process's own.
void ConnectFakeToken();

// The connected token; each input starts from Forget() and cleared packets.
link::testing::FakeToken& Token();

}  // namespace zolav::fuzz
