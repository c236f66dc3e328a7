// Every file of BMP Suite that the crop cuts, cut into pixels of every form in windows inside,
// across and beyond the image, in one pass with a BMP output of each window: the BMP output as
// the crop checker expects it, and the pixels as the tests' model of the rules gives them from
// it, native values that write back to the stored bits and colours by the rules. This holds for
// the files that Pillow refuses as for the rest (the comparison with Pillow is the Python one).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/library.h"
#include "support/pixel_check.h"
#include "support/run.h"

namespace {

const std::filesystem::path kCorpus = TOLVANE_BMPSUITE_DIR;

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  std::error_code error;
  for (const char* group : {"g", "q", "b"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus / group, error)) {
      if (entry.path().extension() == ".bmp") {
        names.push_back(std::string(group) + "/" + entry.path().stem().string());
      }
    }
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("none");  // a case that reports the corpus missing
  return names;
}

class CorpusFile : public testing::TestWithParam<std::string> {};

TEST_P(CorpusFile, CutsIntoPixelsByTheRules) {
  const std::filesystem::path path = kCorpus / (GetParam() + ".bmp");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no BMP Suite at " << kCorpus.string();
  const ByteVector file = read_file(path.string());
  tolvane_image image{};
  if (tolvane_read_header_memory(file.data(), file.size(), &image) != TOLVANE_OK) {
    GTEST_SKIP() << "refused by the crop";
  }
  const PixelModel model = pixel_model(file);
  const bool colours = model.kind != PixelModel::Kind::kOther;
  // Windows of a header that claims a huge image (whose rows then fail to read) keep to a
  // buffer that the test can have.
  const std::int32_t w = std::min(image.width, 2000), h = std::min(image.height, 2000);
  const tolvane_window windows[] = {{0, 0, w, h},
                                    {w / 4, h / 4, w / 2 + 1, h / 2 + 3},
                                    {-5, -3, w / 3, h / 3},
                                    {w - 7, h - 5, w + 9, h + 2},
                                    {-20, -20, -4, -2}};
  for (const tolvane_window& window : windows) {
    SCOPED_TRACE(testing::Message() << "window " << window.x1 << "," << window.y1 << " "
                                    << window.x2 << "," << window.y2);
    const auto width = static_cast<std::size_t>(window.x2 - window.x1);
    const auto height = static_cast<std::size_t>(window.y2 - window.y1);
    const PixelShape native = pixel_shape(model, 3);
    WindowPixels pixels{
        .rgb = ByteVector(width * height * 3),
        .rgba = ByteVector(width * height * 4),
        .native = ByteVector(width * height *
                             static_cast<std::size_t>(native.channels * native.channel_bytes))};
    MemorySink sink;
    tolvane_output outputs[] = {output_to(sink, window), pixels_to(pixels.rgb, window, TOLVANE_RGB),
                                pixels_to(pixels.rgba, window, TOLVANE_RGBA),
                                pixels_to(pixels.native, window, TOLVANE_NATIVE)};
    tolvane_crop_memory(file.data(), file.size(), outputs, 4, nullptr);
    if (outputs[0].status != TOLVANE_OK) {
      // A file whose rows the crop cannot read fails its pixels alike.
      for (const tolvane_output& output : outputs) EXPECT_EQ(output.status, outputs[0].status);
      continue;
    }
    ASSERT_EQ(crop_faults(file, sink.bytes, {window.x1, window.y1, window.x2, window.y2},
                          trailing_profile_of(file)),
              std::vector<std::string>{});
    const int colour_status = colours ? TOLVANE_OK : TOLVANE_UNSUPPORTED_BIT_DEPTH;
    EXPECT_EQ(outputs[1].status, colour_status);
    EXPECT_EQ(outputs[2].status, colour_status);
    EXPECT_EQ(outputs[3].status, TOLVANE_OK);
    if (!colours) {
      pixels.rgb.clear();
      pixels.rgba.clear();
    }
    EXPECT_EQ(pixel_faults(file, sink.bytes, {window.x1, window.y1, window.x2, window.y2}, pixels),
              std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(BmpSuite, CorpusFile, testing::ValuesIn(corpus_files()),
                         [](const testing::TestParamInfo<std::string>& test) {
                           std::string name = test.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
