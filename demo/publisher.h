// The demo's publisher: makes a signed release of a game folder and adds it to the served folder
// as one publication (demo/publications.h), whose folder holds:
//   package.tar.gz   the game package
//   integrity.json   the integrity manifest, signed with the demo key
//   news.json        the news feed: the current publication's items with this version's in front
//   name.txt         the release's name (release_name), which the server names in its log
//   manifest.json    the release manifest naming this version as the latest
// The files are written and flushed into a staging folder that the server ignores; one rename
// then gives the folder its number, which makes it current. A server that takes up the current
// publication so never finds a file missing or one of an earlier publication. The version is
// checked before anything is written and again, under the publishers' lock, just before the
// rename: of publishes at once, one whose version is not above the one made current meanwhile is
// refused, so the current publication always has the highest version published.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "demo/publications.h"
#include "platform/fd/file.h"
#include "tests/support/keys.h"

namespace demo {

struct Publication {
  std::filesystem::path from;    // the game's folder, packed as it is
  std::string version;           // a version the launcher accepts, made of [0-9A-Za-z.+-]
  std::string main;              // the main executable, "/"-separated below `from`
  std::string base;              // the server base the release is served under
  std::filesystem::path served;  // the served folder
  test_support::Seed key;        // the demo key
  std::string time;              // the publication time, "YYYY-MM-DDTHH:MM:SSZ"
};

// A publication written whole into its staging folder, not served yet. Dropped before it is made
// current, it removes the folder.
class Staged {
 public:
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  ~Staged();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend std::expected<Staged, std::string> stage(const Publication& p);
  friend std::expected<std::filesystem::path, std::string> make_current(Staged staged);
  Staged(std::filesystem::path served, std::string version, std::string name, std::filesystem::path folder)
      : served_(std::move(served)),
        version_(std::move(version)),
        name_(std::move(name)),
        folder_(std::move(folder)) {}

  std::filesystem::path served_;
  std::string version_;
  std::string name_;              // the release's name, for the refusal of its version
  std::filesystem::path folder_;  // empty once made current
};

// The publishers' lock of a served folder (publish_lock_file), held until it goes away. Closing
// the descriptor releases the flock, also when the publisher is killed.
class PublishLock {
 public:
  explicit PublishLock(fd::File file) : file_(std::move(file)) {}

 private:
  fd::File file_;
};

// Takes the publishers' lock of `served`, waiting while another publisher holds it (only for as
// long as that one takes to make its publication current), creating the lock file when missing.
std::expected<PublishLock, std::string> lock_publishing(const std::filesystem::path& served);

// The name of the release of the game folder `from`: the folder's own name, also when it is given
// as "." or with a trailing "/", read as UTF-8 (invalid bytes replaced). The release notes, the news
// item and the messages name the release so; the demo's own game (kDemoGame) keeps its own texts.
std::string release_name(const std::filesystem::path& from);

// Refuses, with a text naming the fault, a version the launcher would not accept or that cannot
// be a folder name, and one that is not above the version served: that of the current
// publication of `p.served` (which the server serves once it has looked, or the next one
// started), ordered as the launcher orders versions. Reads only: a caller checks before it
// writes anything. Another publisher may make a version current meanwhile: make_current checks
// again against it.
std::expected<void, std::string> check_version(const Publication& p);

// Writes the publication into a staging folder under `p.served`. Refusals, with a text naming the
// fault: those of check_version, a base that is not an http or https URL, a game folder that
// cannot be read or does not hold `main`, a current news feed that is not ours, and any failed
// write; nothing is left behind then.
std::expected<Staged, std::string> stage(const Publication& p);

// Makes a staged publication current under the publishers' lock: its version is checked again
// against the current publication, which another publisher may have made since it was staged,
// then one rename gives it the number after the current one. Answers its folder. Refused, with the
// text of check_version, when its version is not above the current one's by then; refused, as
// when the lock cannot be taken or the rename fails, it leaves nothing behind.
std::expected<std::filesystem::path, std::string> make_current(Staged staged);

// stage, then make_current.
std::expected<std::filesystem::path, std::string> publish(const Publication& p);

// How the update server at a publication's base stands to it.
struct Uptake {
  enum class Kind {
    served,     // it answers this publication's release manifest
    later,      // it answers the release manifest of a publication made after this one
    no_server,  // nothing accepts connections at the base: a server started later serves the
                // current publication
  };
  Kind kind;
  std::string version;  // the version whose release manifest it answers; "" without a server
};

// Asks the server at `base` for its release manifest until it answers that of publication `mine`
// of `served`, or that of a publication numbered after it, of a higher version (two publishers at
// once, both made before the server looked: it takes up only the current one), for at most
// `limit`. Only a refused connection means no server: a server that accepts connections but
// answers slowly, not at all or with an error is asked again until the limit. Refused at the limit with a text saying what the server answered last:
// another release manifest (of an earlier publication, or not of `served`), an error status, or
// nothing.
std::expected<Uptake, std::string> wait_until_served(const std::string& base, const std::filesystem::path& served,
                                                     const PublicationName& mine, std::chrono::milliseconds limit);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now();

}  // namespace demo
