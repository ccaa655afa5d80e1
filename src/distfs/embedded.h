// The tree's content as compiled into the program: one gzip member per file with data and
// every directory with its entries, written at build time by gen/distfs_gen from app/ and
// tree.txt. Only distfs.cpp reads it.
#pragma once

#include <cstddef>
#include <span>

namespace distfs::embedded {

struct Member {
  const char* path;           // "/scripts/app.js"
  const unsigned char* data;  // the gzip member
  std::size_t size;
};

struct DirRow {
  const char* path;            // "/scripts"
  const char* const* entries;  // full paths, in listing order
  std::size_t count;
};

std::span<const Member> Members();
std::span<const DirRow> DirRows();

}  // namespace distfs::embedded
