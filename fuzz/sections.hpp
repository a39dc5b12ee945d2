// Inputs made of several files: each section is a 4-byte big-endian length and that many bytes, up
// to a fixed number of sections; a section left out is a file not there. The custom mutator
// mutates one section at a time and writes the framing again around it, so that mutations reach
// the files instead of breaking the framing.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "engine/core/bytes.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace tarnik::fuzz {

using Section = std::vector<std::uint8_t>;

inline std::vector<Section> split_sections(const std::uint8_t* data, std::size_t size, std::size_t most) {
  std::vector<Section> sections;
  std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  while (sections.size() < most) {
    auto n = core::read_be<std::uint32_t>(input, at);
    if (!n || *n > size - at - 4) break;
    sections.emplace_back(data + at + 4, data + at + 4 + *n);
    at += 4 + *n;
  }
  return sections;
}

inline std::size_t join_sections(const std::vector<Section>& sections, std::uint8_t* data, std::size_t max_size) {
  std::size_t at = 0;
  for (const auto& section : sections) {
    if (at + 4 + section.size() > max_size) break;
    core::write_be<std::uint32_t>(data + at, static_cast<std::uint32_t>(section.size()));
    if (!section.empty()) std::memcpy(data + at + 4, section.data(), section.size());
    at += 4 + section.size();
  }
  return at;
}

// Mutates section `favoured` three times in four, another one otherwise.
inline std::size_t mutate_sections(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                                   std::size_t most, std::size_t favoured) {
  auto sections = split_sections(data, size, most);
  if (sections.empty()) return LLVMFuzzerMutate(data, size, max_size);
  std::minstd_rand random(seed);
  std::size_t pick = random() % 4 != 0 && favoured < sections.size() ? favoured : random() % sections.size();
  Section& section = sections[pick];
  const std::size_t room = max_size > size ? max_size - size : 0;
  const std::size_t old_size = section.size();
  if (old_size == 0) {
    // LLVMFuzzerMutate takes no empty input: an empty file gets one byte.
    if (room == 0) return size;
    section.push_back(static_cast<std::uint8_t>(random()));
  } else {
    section.resize(old_size + room);
    section.resize(LLVMFuzzerMutate(section.data(), old_size, old_size + room));
  }
  return join_sections(sections, data, max_size);
}

}  // namespace tarnik::fuzz
