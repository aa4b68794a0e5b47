// kestrune-archive: packs and unpacks encrypted backup archives.
//
//   kestrune-archive pack <key> <dump-dir>      writes <dump-dir>.zip.enc, removes <dump-dir>
//   kestrune-archive pack-keep <key> <dump-dir> <archive>
//                                               writes <archive>, keeps <dump-dir>
//   kestrune-archive unpack <key> <archive>     prints the extraction directory
//
// A key of "-" is read from the environment variable KESTRUNE_ARCHIVE_KEY.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/archive.h"
#include "engine/archive_pack.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kestrune-archive pack <key> <dump-dir>\n"
               "       kestrune-archive pack-keep <key> <dump-dir> <archive>\n"
               "       kestrune-archive unpack <key> <archive>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune::engine;
  if (argc < 4) return Usage();
  std::string cmd = argv[1];
  std::string key = argv[2];
  if (key == "-") {
    const char* env = std::getenv("KESTRUNE_ARCHIVE_KEY");
    if (!env) {
      std::fprintf(stderr, "KESTRUNE_ARCHIVE_KEY is not set\n");
      return 2;
    }
    key = env;
  }
  if (cmd == "pack" && argc == 4) {
    kestrune::Status st = compressAndEncryptBackup(key, argv[3]);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().text.c_str());
      return 1;
    }
    std::printf("%s.zip.enc\n", argv[3]);
    return 0;
  }
  if (cmd == "pack-keep" && argc == 5) {
    kestrune::Status st = PackDirectory(key, argv[3], argv[4]);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().text.c_str());
      return 1;
    }
    std::printf("%s\n", argv[4]);
    return 0;
  }
  if (cmd == "unpack" && argc == 4) {
    auto dir = decryptAndExtractBackup(key, argv[3]);
    if (!dir.ok()) {
      std::fprintf(stderr, "%s\n", dir.error().text.c_str());
      return 1;
    }
    std::printf("%s\n", dir->c_str());
    return 0;
  }
  return Usage();
}
