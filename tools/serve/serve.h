// `kx serve`: a machine that stays up. It boots the machine of a settings file and keeps it
// running until told to stop, serves every disk unit of the driver over NBD on a Unix socket
// (one export per unit, named by its address and reachable by its array id as well), and
// answers `kx --connect <socket> ...` on the same socket: the kx subcommands, run against the
// running driver, and the machine's own commands (disk pull/insert/errors, stop).
//
// The management request rides on the NBD handshake as an option of our own (kOptionCommand):
// the client sends its words; the server answers with frames of standard output and standard
// error and ends with the exit code. An NBD client never sends it, and a kx client that reaches
// another NBD server is told so by the server's "unsupported" answer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/computer.h"
#include "host/mgmt_client.h"

namespace kxtool {

// A management request as the server hands it to the kx subcommands.
struct Command {
  std::vector<std::string> words;  // after `kx --connect <socket>`
  bool terminal = false;           // the client's standard output is a terminal
  FILE* out = nullptr;             // to the client's standard output and error
  FILE* err = nullptr;
  // Runs `job` on the machine's thread, where the machine and the client may be used.
  std::function<void(const std::function<void()>&)> on_machine;
};
// Runs a subcommand on the connection's thread (not the machine's: jobs go through
// `on_machine`), returns its exit code.
using CommandHandler = std::function<int(host::MgmtClient& client, Command& command)>;

struct ServeOptions {
  std::string settings_file;
  host::MachineSettings settings;
  std::string driver;
  std::string socket;
  CommandHandler handler;
};

// Runs the machine until a stop; the exit code of `kx serve`. The caller has checked the
// socket path (SocketFree) and locked the images (LockImages).
int Serve(const ServeOptions& options);

// The client: sends `words` to the machine serving `socket`, copies what it prints to our
// standard output and error; the exit code of the command (1 when no machine answers).
int Connect(const std::string& socket, const std::vector<std::string>& words);

// A socket path that `kx serve` may bind: short enough and not there yet.
bool SocketFree(const std::string& socket, std::string* error);

}  // namespace kxtool
