// SPDX-License-Identifier: MIT
#include "images/exr_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <openexr.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/read_full.h"
#include "images/exr_coding.h"

namespace {

// OpenEXR reports a failure's details through a callback, on the thread
// that met it.
thread_local std::string last_message;

// The constructor of Exr_Source hands this to OpenEXR as its error handler. A null message is kept
// as empty text, which exr_last_message() takes as no details given.
void remember_message(exr_const_context_t, exr_result_t, const char *message)
{
    last_message = message ? message : "";
}

// Built from shifts, so the result does not depend on the host's byte order or on alignment: 2c 01
// 00 00 gives 300. Each byte is widened first, since a top byte of 0x80 or more shifted as an int
// would reach the sign bit.
uint32_t little_32(const uint8_t *bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

uint64_t little_64(const uint8_t *bytes) { return little_32(bytes) | uint64_t{little_32(bytes + 4)} << 32; }

}  // namespace

// Speaks for the calling thread only, so it has to be asked on the thread where the call failed.
// Without a kept message it falls back to OpenEXR's general text for the code.
std::string exr_last_message(int code)
{
    return last_message.empty() ? exr_get_default_error_message(code) : last_message;
}

bool is_exr_magic(const uint8_t *bytes, size_t length)
{
    static const uint8_t magic[exr_magic_bytes] = {0x76, 0x2f, 0x31, 0x01};
    return length >= exr_magic_bytes && std::memcmp(bytes, magic, exr_magic_bytes) == 0;
}

uint64_t Exr_Header::pixel_bytes() const
{
    uint64_t bytes = 0;
    for (const Exr_Channel &channel : channels)
        bytes += static_cast<uint64_t>(channel.bytes());
    return bytes;
}

// Rounds up, so a narrower last tile counts: 100 pixels in tiles of 32 give (100 + 31) / 32 = 4. A
// scan-line block spans the whole width, hence 1.
int64_t Exr_Header::tiles_across() const
{
    return tiled ? (data.width() + tile_width - 1) / tile_width : 1;
}

// The divisor is at least 1 because read_exr_header() refuses empty tiles and raises
// lines_per_chunk to 1. 40 lines in blocks of 16 give 3.
int64_t Exr_Header::tiles_down() const
{
    const int64_t step = tiled ? tile_height : lines_per_chunk;
    return (data.height() + step - 1) / step;
}

std::string Exr_Header::channel_list() const
{
    static const char *const types[] = {"uint", "half", "float"};
    std::string list;
    for (const Exr_Channel &channel : channels) {
        if (!list.empty())
            list += ',';
        // The type indexes the table above unchecked; read_exr_header() lets in only types from
        // EXR_PIXEL_UINT to EXR_PIXEL_FLOAT.
        list += channel.name + ':' + types[channel.type];
    }
    return list;
}

// Finds the first channel named A, or a layer's such as "left.A", and gives its index, or -1 when
// there is none. A bare ".A", with no layer before it, does not count.
int Exr_Header::alpha_channel() const
{
    for (size_t i = 0; i < channels.size(); ++i) {
        const std::string &name = channels[i].name;
        if (name == "A" || (name.size() > 2 && name.compare(name.size() - 2, 2, ".A") == 0))
            return static_cast<int>(i);
    }
    return -1;
}

// What OpenEXR's callbacks get as their user pointer. It is allocated apart, so its address holds
// for as long as the context may read through it. A file_bytes of 0 or less stands for an unknown
// size.
struct Exr_Source::Stream {
    int fd;
    int64_t file_bytes;
};

namespace {

int64_t read_stream(exr_const_context_t, void *user, void *buffer, uint64_t size, uint64_t offset,
                    exr_stream_error_func_ptr_t)
{
    return read_full(static_cast<Exr_Source::Stream *>(user)->fd, static_cast<int64_t>(offset), buffer, size);
}

// OpenEXR takes -1 as a size that cannot be told, and then does without checks against it.
int64_t stream_size(exr_const_context_t, void *user)
{
    const int64_t bytes = static_cast<Exr_Source::Stream *>(user)->file_bytes;
    return bytes > 0 ? bytes : -1;
}

[[noreturn]] void fail_reading(const char *name, int code)
{
    Error("  Error reading from file %s: %s\n", name, exr_last_message(code).c_str());
}

// Where the header ends: behind the empty name that ends its list of
// attributes. The offset table starts there.
uint64_t header_end(int fd, const char *name, int64_t file_bytes)
{
    // The attributes start behind the magic number and the version field, four bytes each.
    uint64_t position = 8;
    // Room for the longest start of an attribute: two names of 255 with their zeros and a size,
    // 256 + 256 + 4 = 516 bytes. The value is never read, only skipped.
    uint8_t buffer[600];
    for (;;) {
        const int64_t got = read_full(fd, static_cast<int64_t>(position), buffer, sizeof buffer);
        if (got < 1)
            Error("  Error reading from file %s: the header ends early\n", name);
        if (buffer[0] == 0)
            return position + 1;
        // A name and a type of at most 255 characters each, then a 32-bit size.
        const uint8_t *const end = buffer + got;
        // A zero byte that is not found leaves the pointer at end, for the name as for the type,
        // and the test below then refuses the attribute.
        const uint8_t *name_end = std::find(static_cast<const uint8_t *>(buffer), end, uint8_t{0});
        const uint8_t *type_end = name_end < end ? std::find(name_end + 1, end, uint8_t{0}) : end;
        if (type_end + 5 > end)
            Error("  Error reading from file %s: an attribute of the header is damaged\n", name);
        const uint64_t size = little_32(type_end + 1);
        // Steps over names, size and value. For "compression" of type "compression" with a value
        // of 1 byte, type_end is at 23, so the step is 23 + 5 + 1 = 29.
        position += static_cast<uint64_t>(type_end + 5 - buffer) + size;
        // With an unknown size this test is skipped, and a jump past the end shows up as an empty
        // read in the next round.
        if (file_bytes > 0 && position > static_cast<uint64_t>(file_bytes))
            Error("  Error reading from file %s: the header ends early\n", name);
    }
}

// Runs once the windows, channels and block size are known, and before anything is counted or
// allocated from them. The later narrowing to 32 bits and the buffer sizes in decode() rest on
// these limits.
void check_sizes(const Exr_Header &header, const char *name)
{
    if (header.channels.empty())
        Error("  file %s has no channels\n", name);
    if (header.data.width() < 1 || header.data.height() < 1 || header.display.width() < 1 ||
        header.display.height() < 1 || header.display.width() > INT32_MAX || header.display.height() > INT32_MAX ||
        header.data.width() > INT32_MAX || header.data.height() > INT32_MAX)
        Error("  file %s has a window of no pixels or more than 2147483647 a side\n", name);
    // A chunk holds no more than the data window, whatever tile size the
    // header declares.
    const int64_t chunk_width = std::min<int64_t>(header.tiled ? header.tile_width : INT64_MAX, header.data.width());
    const int64_t chunk_lines =
        std::min<int64_t>(header.tiled ? header.tile_height : header.lines_per_chunk, header.data.height());
    // The whole line is tested first, so the product is only formed for lines within their limit.
    // It bounds what decode() allocates for one block.
    if (header.line_bytes(header.data.width()) > exr_line_limit ||
        header.line_bytes(chunk_width) * static_cast<uint64_t>(chunk_lines) > exr_chunk_limit)
        Error("  file %s has lines or blocks too large to join (more than %llu MiB a line or %llu MiB a block)\n",
              name, static_cast<unsigned long long>(exr_line_limit >> 20),
              static_cast<unsigned long long>(exr_chunk_limit >> 20));
}

}  // namespace

// OpenEXR reads through the callbacks set here, on fd, instead of opening the file by name.
// Nothing in this class closes the descriptor, so it must stay open while the source is in use.
Exr_Source::Exr_Source(int fd, const Exr_Header &header, const char *name, int64_t file_bytes)
    : header_(header), name_(name), file_bytes_(file_bytes), stream_(new Stream{fd, file_bytes})
{
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = remember_message;
    init.user_data = stream_.get();
    init.read_fn = read_stream;
    init.size_fn = stream_size;
    exr_context_t context = nullptr;
    // Otherwise the text of an earlier failure on this thread could be reported for this one.
    last_message.clear();
    const exr_result_t code = exr_start_read(&context, name, &init);
    context_ = context;
    if (code != EXR_ERR_SUCCESS)
        fail(code);
}

// The stream is a member and goes only after this body, so the callbacks' user pointer still holds
// while exr_finish() runs.
Exr_Source::~Exr_Source()
{
    exr_context_t context = static_cast<exr_context_t>(context_);
    if (context)
        exr_finish(&context);
}

const void *Exr_Source::context() const { return context_; }

void Exr_Source::fail(int code) const { fail_reading(name_.c_str(), code); }

// Takes the attributes from OpenEXR, but reads the offset table itself, so that a file cut short
// still yields the entries it has. The source serves only for its context here, as the header it
// was given is still empty. The order matters: the block size comes before check_sizes(), and that
// before the tiles are counted.
Exr_Header read_exr_header(int fd, const char *name, int64_t file_bytes)
{
    Exr_Header header;
    Exr_Source source(fd, header, name, file_bytes);
    exr_const_context_t context = static_cast<exr_const_context_t>(source.context());
    int parts = 0;
    if (exr_get_count(context, &parts) != EXR_ERR_SUCCESS || parts != 1)
        Error("  file %s has %d parts: only single-part EXR images can be joined\n", name, parts);
    exr_storage_t storage;
    exr_get_storage(context, 0, &storage);
    if (storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED)
        Error("  file %s holds deep data, which cannot be joined\n", name);
    header.tiled = storage == EXR_STORAGE_TILED;
    exr_attr_box2i_t box;
    if (exr_get_data_window(context, 0, &box) != EXR_ERR_SUCCESS)
        fail_reading(name, EXR_ERR_MISSING_REQ_ATTR);
    // Both corners belong to the window: 0 to 99 is 100 pixels, which is why decode() adds 1 to x1
    // and y1.
    header.data = {box.min.x, box.min.y, box.max.x, box.max.y};
    if (exr_get_display_window(context, 0, &box) != EXR_ERR_SUCCESS)
        fail_reading(name, EXR_ERR_MISSING_REQ_ATTR);
    header.display = {box.min.x, box.min.y, box.max.x, box.max.y};
    exr_compression_t compression;
    exr_get_compression(context, 0, &compression);
    header.compression = compression;
    const exr_attr_chlist_t *list = nullptr;
    if (exr_get_channels(context, 0, &list) != EXR_ERR_SUCCESS || !list)
        fail_reading(name, EXR_ERR_MISSING_REQ_ATTR);
    // The cast turns a negative count into a huge one, which is refused as well.
    if (static_cast<size_t>(list->num_channels) > exr_channel_limit)
        Error("  file %s has %d channels, more than %zu\n", name, list->num_channels, exr_channel_limit);
    for (int i = 0; i < list->num_channels; ++i) {
        const exr_attr_chlist_entry_t &entry = list->entries[i];
        // Line and block sizes are worked out as bytes per pixel times width, which holds only
        // when each channel has a sample for every pixel.
        if (entry.x_sampling != 1 || entry.y_sampling != 1)
            Error("  file %s has channel %s subsampled %d x %d: only channels of every pixel can be joined\n", name,
                  entry.name.str, entry.x_sampling, entry.y_sampling);
        if (entry.pixel_type < EXR_PIXEL_UINT || entry.pixel_type > EXR_PIXEL_FLOAT)
            fail_reading(name, EXR_ERR_INVALID_ATTR);
        header.channels.push_back({std::string(entry.name.str, static_cast<size_t>(entry.name.length)),
                                   static_cast<int>(entry.pixel_type)});
    }
    if (header.tiled) {
        uint32_t width = 0, height = 0;
        // Zero would be divided by in tiles_across() and tiles_down(), and anything over INT32_MAX
        // would not survive the casts below.
        if (exr_get_tile_descriptor(context, 0, &width, &height, nullptr, nullptr) != EXR_ERR_SUCCESS ||
            width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
            fail_reading(name, EXR_ERR_INVALID_ATTR);
        header.tile_width = static_cast<int32_t>(width);
        header.tile_height = static_cast<int32_t>(height);
    } else {
        // The call's result is not tested: the starting value and the max() keep the count at 1 or
        // more, as tiles_down() divides by it.
        int32_t lines = 1;
        exr_get_scanlines_per_chunk(context, 0, &lines);
        header.lines_per_chunk = std::max(lines, 1);
    }
    check_sizes(header, name);
    if (exr_get_chunk_count(context, 0, &header.chunk_count) != EXR_ERR_SUCCESS || header.chunk_count < 1)
        fail_reading(name, EXR_ERR_INVALID_ATTR);
    // The chunk count takes in the smaller levels of a tiled file too, so it may be larger than
    // this but not smaller. Level 0 comes first in the table, and only its entries are read.
    const int64_t level0 = header.tiles_across() * header.tiles_down();
    if (level0 > header.chunk_count)
        fail_reading(name, EXR_ERR_INVALID_ATTR);

    // Entries behind the end of the file are past it: only those the file
    // holds take memory.
    const uint64_t table = header_end(fd, name, file_bytes);
    uint64_t entries = static_cast<uint64_t>(level0);
    if (file_bytes > 0) {
        const uint64_t length = static_cast<uint64_t>(file_bytes);
        // The inner min() keeps the subtraction from wrapping below zero. With 1000 bytes and a
        // table at 980, (1000 - 980) / 8 leaves 2 entries.
        entries = std::min<uint64_t>(entries, (length - std::min(table, length)) / 8);
    }
    header.offsets.resize(entries);
    uint8_t buffer[4096];
    for (uint64_t done = 0; done < entries;) {
        const uint64_t count = std::min<uint64_t>(entries - done, sizeof buffer / 8);
        const int64_t got = read_full(fd, static_cast<int64_t>(table + done * 8), buffer, count * 8);
        if (got < 0)
            Error("  Error reading from file %s: %s\n", name, std::strerror(errno));
        // An entry cut in the middle is dropped: 20 bytes give 2 entries.
        const uint64_t whole = static_cast<uint64_t>(got) / 8;
        for (uint64_t i = 0; i < whole; ++i)
            header.offsets[done + i] = little_64(buffer + 8 * i);
        // The file ended inside the table. Shortening the list makes past_end() report the
        // remaining chunks as missing.
        if (whole < count) {
            header.offsets.resize(done + whole);
            break;
        }
        done += count;
    }
    return header;
}

// True for a chunk that has no entry, or whose entry cannot point at data: offset 0 is where the
// magic number stands. With an unknown file size the end is found later, by a short read.
bool Exr_Source::past_end(int64_t chunk) const
{
    if (static_cast<size_t>(chunk) >= header_.offsets.size())
        return true;
    const uint64_t offset = header_.offsets[static_cast<size_t>(chunk)];
    return offset == 0 || (file_bytes_ > 0 && offset >= static_cast<uint64_t>(file_bytes_));
}

namespace {

// Stands in for OpenEXR's step that spreads samples to the channels, and takes the unpacked block
// whole. The sizes must agree before the copy, since decode() sized the pixels from the header and
// not from the chunk.
exr_result_t copy_unpacked(exr_decode_pipeline_t *decode)
{
    Exr_Block &block = *static_cast<Exr_Block *>(decode->decoding_user_data);
    if (decode->chunk.unpacked_size != block.pixels.size() || !decode->unpacked_buffer)
        return EXR_ERR_CORRUPT_CHUNK;
    std::memcpy(block.pixels.data(), decode->unpacked_buffer, block.pixels.size());
    return EXR_ERR_SUCCESS;
}

}  // namespace

// Gives missing for a block the file does not hold in full, while one that is there but damaged
// ends in fail(). The leader is checked against the place asked for before any pixels are
// allocated, and the block's position and size are set from the header.
Exr_Chunk_State Exr_Source::decode(int64_t column, int64_t row, Exr_Block &block) const
{
    // Row by row: with 4 tiles across, column 2 of row 1 is chunk 6. For scan lines there is one
    // column, so the chunk is the row.
    const int64_t chunk = row * header_.tiles_across() + column;
    if (past_end(chunk))
        return Exr_Chunk_State::missing;
    const uint64_t offset = header_.offsets[static_cast<size_t>(chunk)];
    // The chunk's leader: its coordinates, then the bytes it packs.
    const size_t leader = header_.tiled ? 20 : 8;
    uint8_t head[20];
    if (read_full(stream_->fd, static_cast<int64_t>(offset), head, leader) != static_cast<int64_t>(leader))
        return Exr_Chunk_State::missing;
    const uint64_t packed = little_32(head + leader - 4);
    const int64_t step_x = header_.tiled ? header_.tile_width : header_.data.width();
    const int64_t step_y = header_.tiled ? header_.tile_height : header_.lines_per_chunk;
    block.x = static_cast<int32_t>(header_.data.x0 + column * step_x);
    block.y = static_cast<int32_t>(header_.data.y0 + row * step_y);
    // The last column and row are cut to the data window: for x from 0 to 99 and tiles of 32,
    // column 3 starts at 96 and is 4 wide. The 64-bit 1 keeps x1 + 1 from overflowing.
    block.width = static_cast<int32_t>(std::min<int64_t>(step_x, header_.data.x1 + int64_t{1} - block.x));
    block.lines = static_cast<int32_t>(std::min<int64_t>(step_y, header_.data.y1 + int64_t{1} - block.y));
    // Tiles are named by column and row, and must be of level 0. A scan-line block is named by its
    // first line's coordinate, which may be negative, hence the signed cast.
    const bool placed = header_.tiled ? (little_32(head) == column && little_32(head + 4) == row &&
                                         little_32(head + 8) == 0 && little_32(head + 12) == 0)
                                      : static_cast<int32_t>(little_32(head)) == block.y;
    const uint64_t unpacked = header_.line_bytes(block.width) * static_cast<uint64_t>(block.lines);
    if (!placed || packed > exr_chunk_limit || packed == 0) {
        // No OpenEXR call has failed here, so the text that fail() prints has to be put in place
        // by hand.
        last_message = "a block's leader does not match the offset table";
        fail(EXR_ERR_BAD_CHUNK_LEADER);
    }
    // Tested before decoding, so that a block cut off by the end of the file counts as missing and
    // not as corrupt.
    if (file_bytes_ > 0 && offset + leader + packed > static_cast<uint64_t>(file_bytes_))
        return Exr_Chunk_State::missing;

    block.pixels.resize(unpacked);
    // Uncompressed blocks hold the layout above as they stand. OpenEXR's
    // own reader of them puts each channel's samples where its pointer says
    // and gives no buffer to copy from, so they are read here.
    if (header_.compression == EXR_COMPRESSION_NONE) {
        if (packed != unpacked) {
            last_message = "an uncompressed block's size does not match its lines";
            fail(EXR_ERR_CORRUPT_CHUNK);
        }
        const int64_t got = read_full(stream_->fd, static_cast<int64_t>(offset + leader), block.pixels.data(), unpacked);
        if (got < 0)
            Error("  Error reading from file %s: %s\n", name_.c_str(), std::strerror(errno));
        return static_cast<uint64_t>(got) == unpacked ? Exr_Chunk_State::decoded : Exr_Chunk_State::missing;
    }

    exr_chunk_info_t info = {};
    info.idx = static_cast<int32_t>(chunk);
    // OpenEXR wants tile indices here for tiles, but pixel coordinates for scan lines.
    info.start_x = header_.tiled ? static_cast<int32_t>(column) : block.x;
    info.start_y = header_.tiled ? static_cast<int32_t>(row) : block.y;
    info.width = block.width;
    info.height = block.lines;
    info.type = header_.tiled ? EXR_STORAGE_TILED : EXR_STORAGE_SCANLINE;
    info.compression = static_cast<uint8_t>(header_.compression);
    info.data_offset = offset + leader;
    info.packed_size = packed;
    info.unpacked_size = unpacked;

    exr_const_context_t context = static_cast<exr_const_context_t>(context_);
    exr_decode_pipeline_t pipeline = EXR_DECODE_PIPELINE_INITIALIZER;
    last_message.clear();
    exr_result_t code = exr_decoding_initialize(context, 0, &info, &pipeline);
    if (code == EXR_ERR_SUCCESS) {
        for (int16_t c = 0; c < pipeline.channel_count; ++c) {
            exr_coding_channel_info_t &channel = pipeline.channels[c];
            // All channels get the same address, which is not where their samples belong;
            // copy_unpacked() replaces the step that would write through it.
            channel.decode_to_ptr = block.pixels.data();
            code_as_stored(channel);
        }
        code = exr_decoding_choose_default_routines(context, 0, &pipeline);
    }
    if (code == EXR_ERR_SUCCESS) {
        pipeline.decoding_user_data = &block;
        // Set after the default routines are chosen, since choosing them would put OpenEXR's own
        // function here.
        pipeline.unpack_and_convert_fn = copy_unpacked;
        code = exr_decoding_run(context, 0, &pipeline);
    }
    // Comes before the code is looked at, because fail() does not return and the pipeline's
    // buffers would be left behind.
    exr_decoding_destroy(context, &pipeline);
    if (code != EXR_ERR_SUCCESS)
        fail(code);
    return Exr_Chunk_State::decoded;
}

// Hands out a scan-line block still packed, without its leader. It reads the 8-byte leader only,
// so it does not fit tiled files. The bytes are whole only when the result is decoded; after a
// short read they are filled in part.
Exr_Chunk_State Exr_Source::raw(int64_t row, std::vector<uint8_t> &bytes, int32_t &first_line) const
{
    if (past_end(row))
        return Exr_Chunk_State::missing;
    const uint64_t offset = header_.offsets[static_cast<size_t>(row)];
    uint8_t head[8];
    if (read_full(stream_->fd, static_cast<int64_t>(offset), head, 8) != 8)
        return Exr_Chunk_State::missing;
    first_line = static_cast<int32_t>(little_32(head));
    const uint64_t packed = little_32(head + 4);
    if (first_line != header_.data.y0 + row * header_.lines_per_chunk || packed > exr_chunk_limit || packed == 0) {
        last_message = "a block's leader does not match the offset table";
        fail(EXR_ERR_BAD_CHUNK_LEADER);
    }
    bytes.resize(packed);
    const int64_t got = read_full(stream_->fd, static_cast<int64_t>(offset + 8), bytes.data(), packed);
    if (got < 0)
        Error("  Error reading from file %s: %s\n", name_.c_str(), std::strerror(errno));
    return static_cast<uint64_t>(got) == packed ? Exr_Chunk_State::decoded : Exr_Chunk_State::missing;
}
