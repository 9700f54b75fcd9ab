// The medium in a drive: its geometry, asked for without harm to what the
// medium holds, the place of a sector, and track reads that find the first
// sector that cannot be read.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

// Asks the drive for the geometry of its medium.  A drive that has not yet
// noticed a new medium may fail the first query: the medium's first sector
// is then read (and, when the device is open for writing, written back
// unchanged) and the query repeated.  A failed query leaves the geometry as
// it was.
bool find_geometry(platform_handle device, device_access access,
                   disk_geometry* geometry);

// The bytes in one track: SectorsPerTrack x BytesPerSector in 32 bits.
std::uint32_t track_size(const disk_geometry& geometry);

// True when a track fits the transfer buffer; otherwise says so on the
// console.  A medium without tracks (a failed geometry query) fails too.
bool track_size_usable(std::uint32_t track_bytes);

// "cylinder C, head H, sector S (byte offset O)" for the sector that holds
// the byte at `offset`; sectors count from 1 on each track.
std::string sector_place(const disk_geometry& geometry, std::uint64_t offset);

// Reads `length` bytes (whole sectors) at `offset`.  When the read as a
// whole fails, the sectors are read one by one; on failure `failed_offset`
// is the offset of the first sector that cannot be read (those before it are
// in `buffer`) and `error` the system's code.
bool read_sectors(platform_handle device, const disk_geometry& geometry,
                  std::uint64_t offset, std::uint32_t length, unsigned char* buffer,
                  std::uint64_t* failed_offset, std::uint32_t* error);
