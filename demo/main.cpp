// norva-demo: the demo's key, publisher and update server, for scripts/demo.
//   norva-demo key FILE
//       prints the demo key's public key (64 hex digits), making the key first when FILE is missing
//   norva-demo publish --served DIR --base URL --key FILE --from DIR --main PATH VERSION
//       publishes the game folder as release VERSION into the served folder, then waits until the
//       server at URL serves it, or a later publication (another publisher's at the same time),
//       and says "published" and which; when nothing accepts connections there, it says that the
//       release is ready for the next server started. A server that is slow to answer is waited for.
//       A VERSION that is not above the one served is refused before anything is written, the key
//       included, and again when its publication is to become the one served: another publish may
//       have served a version as high meanwhile, and nothing of this one is then served or left
//       in the served folder. Of two publishes at once, the higher one ends served. The messages,
//       the release notes, the news item and the server's log name the release after the game
//       folder (scripts/demo stages the demo's game in a folder named "Signal Lights").
//   norva-demo serve --served DIR --port N
//       serves the served folder on 127.0.0.1:N (0: a free port) until interrupted, taking up each
//       new publication once it is whole, and says which release it serves ("serving NAME VERSION
//       as the latest release")
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "demo/demo_key.h"
#include "demo/publications.h"
#include "demo/publisher.h"
#include "demo/served.h"
#include "platform/fd/file.h"
#include "tests/support/temp_dir.h"

namespace {

// How long a publisher waits for the running server to take its publication up.
constexpr std::chrono::seconds kUptakeLimit{60};

constexpr const char* kUsage =
    "usage: norva-demo key FILE\n"
    "       norva-demo publish --served DIR --base URL --key FILE --from DIR --main PATH VERSION\n"
    "       norva-demo serve --served DIR --port N\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "norva-demo: %s\n", message.c_str());
  return 1;
}

// "--name value" pairs, then the remaining words.
struct Args {
  std::map<std::string, std::string, std::less<>> named;
  std::vector<std::string> words;

  std::optional<std::string> get(std::string_view name) const {
    auto it = named.find(name);
    if (it == named.end()) return std::nullopt;
    return it->second;
  }
};

std::optional<Args> parse_args(int argc, char** argv, int from) {
  Args args;
  for (int i = from; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) {
      if (i + 1 >= argc) return std::nullopt;
      args.named[std::string(a.substr(2))] = argv[++i];
    } else {
      args.words.emplace_back(a);
    }
  }
  return args;
}

// The tests' hold of a publish at its last step, before its publication becomes the one served:
// when NORVA_DEMO_TEST_HOLD names a FIFO, the publisher opens it and waits until its writer closes
// it. Nothing else sets it.
void hold_for_test() {
  const char* fifo = std::getenv("NORVA_DEMO_TEST_HOLD");
  if (fifo == nullptr || *fifo == '\0') return;
  fd::File held(::open(fifo, O_RDONLY | O_CLOEXEC));
  char byte;
  while (held.is_open()) {
    const ssize_t n = ::read(held.fd(), &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
}

int key(const Args& args) {
  if (args.words.size() != 1 || !args.named.empty()) return fail(kUsage);
  auto seed = demo::load_or_create_key(args.words[0]);
  if (!seed) return fail(seed.error());
  std::printf("%s\n", demo::public_key_hex(*seed).c_str());
  return 0;
}

int publish(const Args& args) {
  auto served = args.get("served"), base = args.get("base"), key_file = args.get("key"),
       from = args.get("from"), main = args.get("main");
  if (!served || !base || !key_file || !from || !main || args.words.size() != 1 || args.named.size() != 5)
    return fail(kUsage);
  // The version is checked before the key is made: a refused one writes nothing.
  demo::Publication p{*from, args.words[0], *main, *base, *served, {}, demo::utc_now()};
  if (auto checked = demo::check_version(p); !checked) return fail(checked.error());
  auto seed = demo::load_or_create_key(*key_file);
  if (!seed) return fail(seed.error());
  p.key = *seed;
  auto staged = demo::stage(p);
  if (!staged) return fail(staged.error());
  hold_for_test();
  auto folder = demo::make_current(std::move(*staged));
  if (!folder) return fail(folder.error());
  auto mine = demo::parse_publication(folder->filename().string());
  if (!mine) return fail(folder->string() + ": not a publication folder");
  auto uptake = demo::wait_until_served(p.base, p.served, *mine, kUptakeLimit);
  const std::string release = demo::release_name(p.from);
  if (!uptake) return fail(fmt::format("{} {} is in {}, but {}", release, p.version, folder->string(), uptake.error()));
  switch (uptake->kind) {
    case demo::Uptake::Kind::served:
      fmt::print("published {} {} into {}\n", release, p.version, p.served.string());
      break;
    case demo::Uptake::Kind::later:
      fmt::print("published {} {} into {}, but the server now serves {} {}, a later publication\n", release,
                 p.version, p.served.string(), release, uptake->version);
      break;
    case demo::Uptake::Kind::no_server:
      fmt::print("{} {} is ready in {}; no server answers at {}: the next one started serves it\n", release,
                 p.version, folder->string(), p.base);
      break;
  }
  return 0;
}

int serve(const Args& args) {
  auto served = args.get("served"), port_text = args.get("port");
  if (!served || !port_text || !args.words.empty() || args.named.size() != 2) return fail(kUsage);
  char* end = nullptr;
  const long port = std::strtol(port_text->c_str(), &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return fail("not a port: " + *port_text);
  // Blocked before the server's threads start, so that only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<test_support::LoopbackServer> server;
  try {
    server = std::make_unique<test_support::LoopbackServer>(
        test_support::LoopbackServer::Options{.prefix = "/", .port = static_cast<uint16_t>(port)});
  } catch (const std::exception& e) {
    return fail(std::string(e.what()) + " (is another demo server running?)");
  }
  std::printf("serving %s at %s\n", served->c_str(), server->base().c_str());
  std::fflush(stdout);
  std::string serving;  // the publication being served
  const timespec poll{0, 100'000'000};
  do {
    server->clear_requests();  // nobody reads them here
    auto current = demo::current_publication(*served);
    if (!current || current->folder == serving) continue;
    if (auto latest = demo::load_publication(*served, *current, *server)) {
      std::printf("serving %s %s as the latest release\n", latest->name.c_str(), latest->version.c_str());
    } else {
      std::fprintf(stderr, "norva-demo: %s\n", latest.error().c_str());
    }
    std::fflush(nullptr);
    serving = current->folder;
  } while (sigtimedwait(&stop, nullptr, &poll) < 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  auto args = parse_args(argc, argv, 2);
  if (!args) return fail(kUsage);
  if (command == "key") return key(*args);
  if (command == "publish") return publish(*args);
  if (command == "serve") return serve(*args);
  return fail(kUsage);
}
