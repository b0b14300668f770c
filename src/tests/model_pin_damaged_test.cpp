// A model's pin damaged three ways (cut, garbled in its middle, one bad
// byte): the damaged file is kept aside byte for byte once, however often
// it is read, the window is told, and a pin missing a field pins nothing,
// so the next download pins anew beside the kept copy.
#include <gtest/gtest.h>

#include <filesystem>

#include "managers/model/pin.h"
#include "platform/base/damaged_file.h"
#include "platform/base/private_file.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace managers::model;

struct PinDamage {
    const char* name;
    std::size_t fields;  // of the five, those that still read whole
    std::string (*apply)(std::string);
};

class DamagedPin : public testing::TestWithParam<PinDamage> {
protected:
    void SetUp() override { platform::damaged::reset_for_tests(); }
    void TearDown() override { platform::damaged::reset_for_tests(); }
    platform::testing::TempDir tmp{"pin"};
};

TEST_P(DamagedPin, IsKeptAsideOnceToldAndPinsNothing) {
    const fs::path model = tmp.path() / "ggml-small.bin";
    const HubPin pin{"org/modell", "ggml-small.bin", std::string(40, 'a'), std::string(64, 'b'), 1234};
    ASSERT_TRUE(write_pin(model, pin));
    ASSERT_EQ(read_pin(model, pin.repo, pin.file), pin);
    const std::string damaged = GetParam().apply(*platform::read_file(model.string() + ".pin"));
    ASSERT_TRUE(platform::write_private_file(model.string() + ".pin", damaged));

    EXPECT_EQ(read_pin(model, pin.repo, pin.file), std::nullopt);
    EXPECT_EQ(read_pin(model, pin.repo, pin.file), std::nullopt);
    const auto told = platform::damaged::reports();
    ASSERT_EQ(told.size(), 1u) << "told once";
    EXPECT_EQ(told[0].store, "modeller");
    EXPECT_EQ(told[0].kept, GetParam().fields);
    EXPECT_EQ(*platform::read_file(told[0].kept_as), damaged) << "kept aside byte for byte";
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        copies += e.path().filename().string().find(".korrupt-") != std::string::npos;
    EXPECT_EQ(copies, 1u);

    ASSERT_TRUE(write_pin(model, pin));
    EXPECT_EQ(read_pin(model, pin.repo, pin.file), pin);
    EXPECT_EQ(*platform::read_file(told[0].kept_as), damaged) << "the copy outlives the new pin";
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedPin,
    testing::Values(PinDamage{"cut", 3, [](std::string t) { return t.substr(0, t.find("\"sha256\"") + 12); }},
                    PinDamage{"garbled", 4,
                              [](std::string t) {
                                  const std::size_t at = t.find("\"revision\"");
                                  for (std::size_t i = at; i < at + 20; ++i) t[i] = "\x01#}]\"{x"[i % 7];
                                  return t;
                              }},
                    PinDamage{"one_byte", 5,
                              [](std::string t) {
                                  t[t.find("bbbb")] = '\xFF';
                                  return t;
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
