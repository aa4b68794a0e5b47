#include "engine/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "archive_fixture.h"

namespace kestrune::engine {
namespace {

struct Packed {
  std::vector<std::string> streams;  // one Deflate stream per file
  std::vector<uint32_t> crcs;
  std::vector<uint64_t> sizes;
};

// Takes every piece in order, checking the order and the first/last marks,
// and joins the pieces of each file as the packer does.
Result<Packed> Collect(const std::vector<DeflateInput>& files, DeflateOptions opts) {
  ParallelDeflater d(files, opts);
  Packed out;
  for (size_t f = 0; f < files.size(); ++f) {
    out.streams.emplace_back();
    out.crcs.push_back(0);
    out.sizes.push_back(0);
    for (bool first = true;; first = false) {
      auto p = d.Next();
      if (!p.ok()) return p.error();
      EXPECT_EQ(p->file, f);
      EXPECT_EQ(p->first, first);
      out.streams[f] += p->data;
      out.crcs[f] = static_cast<uint32_t>(crc32_combine(out.crcs[f], p->crc, static_cast<z_off_t>(p->rawSize)));
      out.sizes[f] += p->rawSize;
      if (p->last) break;
    }
  }
  return out;
}

TEST(ParallelDeflate, ChunkedStreamsInflateToTheFilesWithCombinedCrcs) {
  testing::ScratchDir dir;
  const size_t chunk = 16 * 1024;  // below the 32 KiB window, so priming spans chunks
  std::vector<size_t> sizes = {0, 1, chunk - 1, chunk, chunk + 1, 2 * chunk, 5 * chunk + 17, 200 * 1024 + 3};
  std::vector<DeflateInput> files;
  std::vector<std::string> contents;
  for (size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(testing::MixedBytes(sizes[i], static_cast<uint32_t>(i)));
    files.push_back({dir / (std::to_string(i) + ".bson"), sizes[i]});
    testing::WriteFile(files.back().path, contents.back());
  }
  for (unsigned threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    auto packed = Collect(files, DeflateOptions{threads, chunk, 5});
    ASSERT_TRUE(packed.ok()) << packed;
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      auto inflated = testing::RawInflate(packed->streams[i]);
      ASSERT_TRUE(inflated.has_value());
      EXPECT_TRUE(*inflated == contents[i]);
      EXPECT_EQ(packed->crcs[i], testing::Crc(contents[i]));
      EXPECT_EQ(packed->sizes[i], sizes[i]);
    }
  }
}

// Each chunk is primed with the 32 KiB before it, so matches across chunk
// boundaries are still found: text whose repeats sit a few KiB apart costs
// in 4 KiB chunks only a block header and a sync marker more per chunk.
TEST(ParallelDeflate, PrimingKeepsTheRatioOfASinglePass) {
  testing::ScratchDir dir;
  std::string phrase = testing::MixedBytes(6000, 77);
  std::string text;
  while (text.size() < 512 * 1024) text += phrase;
  testing::WriteFile(dir / "f", text);
  std::vector<DeflateInput> files = {{dir / "f", text.size()}};
  auto packed = Collect(files, DeflateOptions{2, 4096, 5});
  ASSERT_TRUE(packed.ok()) << packed;
  size_t single = testing::RawDeflate(text).size();
  // Unprimed 4 KiB chunks would each carry their own copy of the phrase
  // (about 2 KiB per chunk).
  size_t chunks = text.size() / 4096;
  EXPECT_LT(packed->streams[0].size(), single + 64 * chunks) << "single pass " << single;
  EXPECT_EQ(testing::RawInflate(packed->streams[0]), text);
}

TEST(ParallelDeflate, AMissingFileFailsInItsPlaceInTheOrder) {
  testing::ScratchDir dir;
  testing::WriteFile(dir / "a", "first file");
  std::vector<DeflateInput> files = {{dir / "a", 10}, {dir / "missing", 5}, {dir / "a", 10}};
  ParallelDeflater d(files, DeflateOptions{2, 4, 5});
  for (int i = 0; i < 3; ++i) {
    auto p = d.Next();
    ASSERT_TRUE(p.ok()) << p;
    EXPECT_EQ(p->file, 0u);
  }
  auto failed = d.Next();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "open " + (dir / "missing") + ": No such file or directory");
  auto again = d.Next();  // the error sticks
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), failed.error());
}

TEST(ParallelDeflate, AFileThatChangedSizeSinceTheWalkIsAnError) {
  testing::ScratchDir dir;
  testing::WriteFile(dir / "f", std::string(100, 'x'));
  for (uint64_t announced : {uint64_t{99}, uint64_t{101}, uint64_t{5000}}) {
    SCOPED_TRACE(announced);
    std::vector<DeflateInput> files = {{dir / "f", announced}};
    auto packed = Collect(files, DeflateOptions{2, 64, 5});
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error().text, "read " + (dir / "f") + ": file changed size while being packed");
  }
}

}  // namespace
}  // namespace kestrune::engine
