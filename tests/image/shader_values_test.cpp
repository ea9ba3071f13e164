// Reading a script's shader program and data from heap values: byte elements only, data values as
// payloads, images and float transforms, and "invalid shader" for everything else.
#include <gtest/gtest.h>

#include <vector>

#include "image/shader.h"
#include "tests/image/image_fixture.h"

namespace zel {
namespace {

// Builds heap arrays that stand for a script's shader program and data, compiles them under a
// fixed identity transform and checks the outcome. One test follows an integer, an image and a
// float into the compiled code and its sampler. The other runs a table of bad inputs that must
// each give INVALID, then compiles a good one. A shader that compiles is released with free_shader
// before its test ends.
struct ShaderValuesTest : ImageTest {
  Value array(const std::vector<Value>& values) {
    Value a = create_array(heap, static_cast<int32_t>(values.size()));
    for (size_t i = 0; i < values.size(); i++) set_array_element(heap, a, static_cast<int32_t>(i), values[i]);
    return a;
  }
  Value bytes(const std::vector<int32_t>& program) {
    std::vector<Value> values;
    for (int32_t b : program) values.push_back(make_int(b));
    return array(values);
  }
  Value transform() {
    return array({make_float(1), make_float(0), make_float(0), make_float(0), make_float(1), make_float(0)});
  }
  ShaderStatus compile(Value program, Value data, CompiledShader* shader) {
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    return compile_shader_values(heap, program, data, identity, false, shader);
  }
};

TEST_F(ShaderValuesTest, ReadsBytesPayloadsImagesAndTransforms) {
  Value picture = image(3, 2);
  // The integer's bits are used as they are: -16777216 is 0xFF000000 in two's complement, which
  // code[0] must hold. The float 0.25 is converted instead and comes out as the integer 64.
  Value data = array({make_int(-16777216), picture, transform(), make_float(0.25f)});
  CompiledShader shader;
  ASSERT_EQ(compile(bytes({0, 1, 0, 2, 2, 1, 2, 3, 8, 3, 1, 2, 3, 10, 3}), data, &shader), ShaderStatus::OK);
  EXPECT_EQ(shader.code[0].constant, 0xFF000000u);
  EXPECT_EQ(shader.code[2].constant, 64u);
  ASSERT_EQ(shader.sampler_count, 1);
  EXPECT_EQ(shader.samplers[0].texture.width, 3);
  EXPECT_EQ(shader.samplers[0].texture.height, 2);
  EXPECT_EQ(shader.samplers[0].wrap, 3);
  free_shader(&shader);
}

TEST_F(ShaderValuesTest, RefusesProgramsAndDataThatAreNotWhatTheyShouldBe) {
  Value picture = image(2, 2);
  Value good_data = array({make_int(5), picture, transform()});
  Value integer_transform = array({make_int(1), make_int(0), make_int(0), make_int(0), make_int(1), make_int(0)});
  Value short_transform = array({make_float(1), make_float(0), make_float(0), make_float(0), make_float(1)});
  Value plain_image = array({make_int(0), make_int(2), make_int(2), make_int(2)});
  // 257 and -255 both have the low byte 1, so a reader that merely narrowed each integer would
  // take them for a plain 1. The float row does the same with the type: its value is 1, but only
  // integers count as bytes.
  const struct {
    const char* what;
    Value program, data;
  } cases[] = {
      {"program not an array", make_int(9), good_data},
      {"data not an array", bytes({0, 1, 0, 9, 1}), make_int(0)},
      {"a program byte above 255", bytes({0, 1, 0, 9, 257}), good_data},
      {"a negative program byte", bytes({0, 1, 0, 9, -255}), good_data},
      {"a float program byte", array({make_int(0), make_int(1), make_int(0), make_int(9), make_float(1)}), good_data},
      {"a transform of integers", bytes({1, 1, 1, 2, 0, 9, 1}), array({make_int(0), picture, integer_transform})},
      {"a transform of five floats", bytes({1, 1, 1, 2, 0, 9, 1}), array({make_int(0), picture, short_transform})},
      {"an array posing as an image", bytes({1, 1, 1, 2, 0, 9, 1}), array({make_int(0), plain_image, transform()})},
      {"an empty program", array({}), good_data},
  };
  for (const auto& c : cases) {
    CompiledShader shader;
    EXPECT_EQ(compile(c.program, c.data, &shader), ShaderStatus::INVALID) << c.what;
  }
  CompiledShader shader;
  // The transform and image rows use this same program, so its success with good_data shows that
  // they fail because of their data and not because of their bytes.
  ASSERT_EQ(compile(bytes({1, 1, 1, 2, 0, 9, 1}), good_data, &shader), ShaderStatus::OK);
  free_shader(&shader);
}

}  // namespace
}  // namespace zel
