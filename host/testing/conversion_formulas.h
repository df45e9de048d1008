// The decoding formulas of the vertex conversions, element by element: what
// the tests and the fuzz targets expect of the conversion kernels, bit for
// bit.
#pragma once
#include <cstdint>
#include <vector>

#include "integration/mesh_conversions.h"

namespace skarp::host {

uint32_t Bits(float f);

// F16C where the processor has it; else by the bits (a finite half is
// m * 2^-24 exactly, and F16C quiets signalling NaNs).
float HalfToFloat(uint16_t half);

// One component of a float-coded type (Float, Half, UNorm and SNorm).
float DecodeFloatCoded(ComponentType type, const uint8_t* component);
// One component of a plain integer type (UInt8, Int8, UInt16, Int16).
int32_t DecodeInteger(ComponentType type, const uint8_t* component);

// The output element of one source element: decoded, then transformed.
std::vector<float> ConvertedElement(const VertexConversion& conversion, const uint8_t* element);

}  // namespace skarp::host
