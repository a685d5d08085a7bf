// Fixed-width integers at byte offsets in wire buffers (no alignment needed),
// in the byte order the field's format names. Thin names over Boost.Endian.
#pragma once

#include <cstdint>

#include <boost/endian/conversion.hpp>

namespace tessarin {

inline uint16_t load_u16_le(const uint8_t* p) { return boost::endian::load_little_u16(p); }
inline uint32_t load_u32_le(const uint8_t* p) { return boost::endian::load_little_u32(p); }
inline uint64_t load_u64_le(const uint8_t* p) { return boost::endian::load_little_u64(p); }
inline void store_u16_le(uint8_t* p, uint16_t v) { boost::endian::store_little_u16(p, v); }
inline void store_u32_le(uint8_t* p, uint32_t v) { boost::endian::store_little_u32(p, v); }
inline void store_u64_le(uint8_t* p, uint64_t v) { boost::endian::store_little_u64(p, v); }

inline uint16_t load_u16_be(const uint8_t* p) { return boost::endian::load_big_u16(p); }
inline uint32_t load_u32_be(const uint8_t* p) { return boost::endian::load_big_u32(p); }
inline uint64_t load_u64_be(const uint8_t* p) { return boost::endian::load_big_u64(p); }
inline void store_u16_be(uint8_t* p, uint16_t v) { boost::endian::store_big_u16(p, v); }
inline void store_u32_be(uint8_t* p, uint32_t v) { boost::endian::store_big_u32(p, v); }
inline void store_u64_be(uint8_t* p, uint64_t v) { boost::endian::store_big_u64(p, v); }

}  // namespace tessarin
