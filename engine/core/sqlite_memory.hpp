// SQLite's memory methods, so that every page and buffer SQLite frees is wiped first. Each block SQLite
// receives is the inside of a larger block taken from the wiping allocator with alignment 16:
//
//   offset 0,  8 bytes  n, the size SQLite asked for (unsigned)
//   offset 8,  8 bytes  reserved: never read or written; keeps SQLite's bytes aligned to 16
//   offset 16, n bytes  SQLite's memory; SQLite holds the address of this field
//
// A free zeroes all n + 16 bytes; a resize moves the data to a new block and zeroes the old one.
// Requests of zero or fewer bytes, and requests the heap refuses, answer null (SQLite's out of memory).
#pragma once

#include "engine/core/wiping_allocator.hpp"

namespace tarnik::core {

// The record handed to SQLite, in its field order: xMalloc, xFree, xRealloc, xSize, xRoundup, xInit,
// xShutdown (does nothing), no application data.
void* allocate_sqlite_block(int n);
void free_sqlite_block(void* p);
void* resize_sqlite_block(void* p, int n);  // null p: a new block; failure or n <= 0: null, p kept
int sqlite_block_size(void* p);             // n; 0 for null
int round_sqlite_size(int n);               // n rounded up to a multiple of 8, in 32 bits
int init_sqlite_memory(void* app_data);     // SQLITE_OK
void shutdown_sqlite_memory(void* app_data);

// Hands the record to sqlite3_config(SQLITE_CONFIG_MALLOC) and keeps the result. A refusal (SQLite
// already initialised) is logged as one tagged line on standard error; SQLite then keeps its own.
void configure_sqlite_memory();

// Runs configure_sqlite_memory once per process; concurrent first callers wait for the one that runs.
// Call it before anything touches SQLite.
void install_sqlite_memory();

// The result of the last configuration.
struct SqliteMemoryResult {
  bool failed = false;
  int code = 0;  // SQLite's result code
};
SqliteMemoryResult sqlite_memory_result();

// Makes the methods take their blocks from another heap (null: the system heap again). For tests that
// watch a block being wiped or make the heap refuse; the heap must outlive its use.
void use_heap_for_sqlite_blocks(const HeapCalls* heap);

}  // namespace tarnik::core
