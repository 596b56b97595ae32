// SPDX-License-Identifier: MIT
#include "output/exr_output.h"

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <openexr.h>
#include <unistd.h>

#include "base/fatal.h"
#include "images/exr_coding.h"
#include "output/exr_attributes.h"
#include "output/gathered_writes.h"
#include "output/output_name.h"

namespace {

// The last message OpenEXR reported on this thread. Blocks are encoded on several threads at once,
// so each keeps its own, and fail() must be called on the thread whose call failed to find the
// right text.
thread_local std::string write_message;

// A null message becomes an empty one, for which fail() takes OpenEXR's default text for the code.
void remember(exr_const_context_t, exr_result_t, const char *message) { write_message = message ? message : ""; }

// Takes the place of OpenEXR's own conversion and packing. The lines are already laid out as an
// uncompressed chunk, so one copy of the block does; packed_bytes then tells the compression step
// how much there is.
exr_result_t pack_lines(exr_encode_pipeline_t *encode)
{
    const uint8_t *lines = static_cast<const uint8_t *>(encode->encoding_user_data);
    std::memcpy(encode->packed_buffer, lines, encode->chunk.unpacked_size);
    encode->packed_bytes = encode->chunk.unpacked_size;
    return EXR_ERR_SUCCESS;
}

}  // namespace

// A task that throws does not stop the others: all of them run, and the failures are looked at
// after the wait. If tasks 5 and 2 both throw, that of task 2 is thrown here and the other is
// dropped.
void run_on_pool(Exr_Pool &pool, size_t count, const std::function<void(size_t)> &task)
{
    // One slot for each task, so the threads write to different elements and need no lock.
    std::vector<std::exception_ptr> thrown(count);
    {
        Work_Group group;
        // The index is captured by value because the loop changes it. The references to task and
        // thrown hold because the wait comes before this function returns.
        for (size_t i = 0; i < count; ++i)
            pool.add(group, [&task, &thrown, i] {
                try {
                    task(i);
                } catch (...) {
                    thrown[i] = std::current_exception();
                }
            });
        pool.wait(group);
    }
    for (const std::exception_ptr &failure : thrown)
        if (failure)
            std::rethrow_exception(failure);
}

// Shared by the caller and the tasks, which hold a reference to it while they run; the lock guards
// the count and the failure against tasks that end at the same time.
struct Exr_Batch::State {
    std::mutex lock;
    size_t added = 0;
    // Larger than the index of any task, so the first failure to arrive is taken whatever its
    // index.
    size_t first_failed = SIZE_MAX;
    std::exception_ptr failure;
    Work_Group group;  // last: it waits for the tasks, which use the rest, before the rest goes
};

Exr_Batch::Exr_Batch(Exr_Pool &pool) : pool_(pool), state_(new State) {}

Exr_Batch::~Exr_Batch() = default;

// Tasks may end in any order, so each carries the index it was added under. If task 3 fails and
// then task 1, the failure of task 1 replaces the other; one of task 2 after that is ignored.
void Exr_Batch::add(std::function<void()> task)
{
    State &state = *state_;
    size_t index;
    {
        const std::lock_guard<std::mutex> hold(state.lock);
        index = state.added++;
    }
    pool_.add(state.group, [&state, task = std::move(task), index] {
        try {
            task();
        } catch (...) {
            const std::lock_guard<std::mutex> hold(state.lock);
            if (index < state.first_failed) {
                state.first_failed = index;
                state.failure = std::current_exception();
            }
        }
    });
}

void Exr_Batch::wait()
{
    // Once the group is done, none of its tasks touches the state any more, which is why the
    // failure is read below without the lock.
    pool_.wait(state_->group);
    if (state_->failure) {
        // The failure is taken out and the state reset before the throw, so that the batch can be
        // used again and a later wait() does not throw the same failure twice.
        std::exception_ptr failure = state_->failure;
        state_->failure = nullptr;
        state_->first_failed = SIZE_MAX;
        std::rethrow_exception(failure);
    }
}

struct Exr_Writer::Sink {
    Gathered_Writes writes;
    const void *kept = nullptr;  // the chunk being written, which stays until the writes are flushed
    int error = 0;
};

namespace {

// OpenEXR's write callback. Success means only that the bytes were gathered, so a failing write
// may first show at a later add or flush. On failure the errno stays in the sink for fail(), as
// OpenEXR learns no more than -1.
int64_t write_stream(exr_const_context_t, void *user, const void *buffer, uint64_t size, uint64_t offset,
                     exr_stream_error_func_ptr_t)
{
    Exr_Writer::Sink &sink = *static_cast<Exr_Writer::Sink *>(user);
    // Recognised by address: the chunk that write_blocks is writing is taken in place, and any
    // other buffer is copied, since OpenEXR may reuse it after this returns.
    if (!sink.writes.add(buffer, size, offset, buffer == sink.kept)) {
        sink.error = sink.writes.error();
        return -1;
    }
    return static_cast<int64_t>(size);
}

}  // namespace

Exr_Writer::Exr_Writer(const Exr_Format &format, const void *first, int fd, uint64_t start, std::string name,
                       Exr_Pool &pool)
    : sink_(new Sink{Gathered_Writes(fd, start)}), name_(std::move(name)), format_(format), pool_(pool)
{
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = remember;
    init.user_data = sink_.get();
    init.write_fn = write_stream;
    init.zip_level = exr_zip_level;
    exr_context_t context = nullptr;
    // With write_fn set, the bytes go to the sink and the name serves for messages.
    exr_result_t code = exr_start_write(&context, name_.c_str(), EXR_WRITE_FILE_DIRECTLY, &init);
    context_ = context;
    int part = 0;
    exr_const_context_t source = static_cast<exr_const_context_t>(first);
    // Names of more than 31 characters (Blender's, say) need the file's
    // long-name flag, which readers before OpenEXR 1.7 do not take: set
    // only where the first input had one.
    if (code == EXR_ERR_SUCCESS && exr_needs_long_names(source, format.channels))
        code = exr_set_longname_support(context, 1);
    if (code == EXR_ERR_SUCCESS)
        code = exr_add_part(context, nullptr, EXR_STORAGE_SCANLINE, &part);
    // Both corners are inside the box, as OpenEXR counts them: x from 0 to 99 is a width of 100.
    // The one box serves as data window and display window.
    const exr_attr_box2i_t box = {{format.window.x0, format.window.y0}, {format.window.x1, format.window.y1}};
    float aspect = 1.f, screen_width = 1.f;
    exr_attr_v2f_t centre = {0.f, 0.f};
    if (source) {
        exr_get_pixel_aspect_ratio(source, 0, &aspect);
        exr_get_screen_window_width(source, 0, &screen_width);
        exr_get_screen_window_center(source, 0, &centre);
    }
    if (code == EXR_ERR_SUCCESS)
        code = exr_initialize_required_attr(context, part, &box, &box, aspect, &centre, screen_width,
                                            EXR_LINEORDER_INCREASING_Y,
                                            static_cast<exr_compression_t>(format.compression));
    const exr_attr_chlist_t *source_channels = nullptr;
    if (source)
        exr_get_channels(source, 0, &source_channels);
    // The input's linearity flag is matched by position, not by name, and a channel beyond the
    // input's count is logarithmic. Sampling of 1 by 1 gives every channel a value at each pixel,
    // which line_bytes_ relies on.
    for (size_t i = 0; code == EXR_ERR_SUCCESS && i < format.channels.size(); ++i) {
        exr_perceptual_treatment_t linear = EXR_PERCEPTUALLY_LOGARITHMIC;
        if (source_channels && static_cast<int>(i) < source_channels->num_channels)
            linear = source_channels->entries[i].p_linear ? EXR_PERCEPTUALLY_LINEAR : EXR_PERCEPTUALLY_LOGARITHMIC;
        code = exr_add_channel(context, part, format.channels[i].name.c_str(),
                               static_cast<exr_pixel_type_t>(format.channels[i].type), linear, 1, 1);
    }
    if (source && code == EXR_ERR_SUCCESS)
        code = copy_exr_attributes(source, context, part);
    if (code == EXR_ERR_SUCCESS)
        code = exr_write_header(context);
    // The number follows from the compression, 16 lines for ZIP and 1 for ZIPS, say. write_blocks
    // divides by it.
    if (code == EXR_ERR_SUCCESS)
        code = exr_get_scanlines_per_chunk(context, part, &lines_per_block_);
    // The header may still lie in the sink; flushing it here makes a write failure show in the
    // constructor.
    if (code == EXR_ERR_SUCCESS && !flush())
        code = EXR_ERR_WRITE_IO;
    if (code != EXR_ERR_SUCCESS) {
        // No destructor runs for a constructor that throws.
        std::string message = write_message;
        // Finishing may report an error of its own through remember(), so the first message is put
        // back afterwards for fail().
        exr_finish(&context);
        context_ = nullptr;
        write_message = message;
        fail(code);
    }
    // Three channels of 2 bytes on a window 100 pixels wide give lines of 600 bytes.
    uint64_t pixel = 0;
    for (const Exr_Channel &channel : format.channels)
        pixel += static_cast<uint64_t>(channel.bytes());
    line_bytes_ = pixel * static_cast<uint64_t>(format.window.width());
}

// A context is still here only when finish() was not called. The sink is a member and so outlives
// this body, in which exr_finish may still call write_stream.
Exr_Writer::~Exr_Writer()
{
    exr_context_t context = static_cast<exr_context_t>(context_);
    if (context)
        exr_finish(&context);
}

void Exr_Writer::fail(int code) const
{
    // The errno of a failed write says more than OpenEXR's message, which knows only that the
    // callback failed.
    if (sink_->error)
        Error("  error writing output %s: %s\n", name_.c_str(), std::strerror(sink_->error));
    Error("  error writing output %s: %s\n", name_.c_str(),
          write_message.empty() ? exr_get_default_error_message(code) : write_message.c_str());
}

// Works in two steps: the pool compresses the blocks in any order into compressed_, then this
// thread writes them one after another, which keeps the chunks in increasing line order.
void Exr_Writer::write_blocks(int64_t first, int64_t lines, const uint8_t *pixels,
                              const std::vector<std::vector<uint8_t>> &raw)
{
    exr_context_t context = static_cast<exr_context_t>(context_);
    // Rounded up, so that a short last block counts: 40 lines in blocks of 16 make 3, the last of
    // 8 lines.
    const size_t blocks = static_cast<size_t>((lines + lines_per_block_ - 1) / lines_per_block_);
    // Done before the tasks start, as each fills its own element and a resize would move them. It
    // does not shrink, so the buffers are reused by later calls.
    compressed_.resize(std::max(compressed_.size(), blocks));
    size_t copied = 0;
    for (size_t i = 0; i < blocks; ++i)
        copied += i < raw.size() && !raw[i].empty();
    // When every block is copied from raw, no task is started and pixels is not read.
    run_on_pool(pool_, copied == blocks ? 0 : blocks, [&](size_t i) {
        if (i < raw.size() && !raw[i].empty())
            return;
        const int64_t line = first + static_cast<int64_t>(i) * lines_per_block_;
        exr_chunk_info_t info = {};
        exr_encode_pipeline_t encode = EXR_ENCODE_PIPELINE_INITIALIZER;
        exr_result_t code = exr_write_scanline_chunk_info(context, 0, static_cast<int>(format_.window.y0 + line), &info);
        if (code == EXR_ERR_SUCCESS)
            code = exr_encoding_initialize(context, 0, &info, &encode);
        // Counted from pixels, which begins at line first, not at the top of the window.
        const uint8_t *const from = pixels + static_cast<uint64_t>(i) * lines_per_block_ * line_bytes_;
        if (code == EXR_ERR_SUCCESS) {
            for (int16_t c = 0; c < encode.channel_count; ++c) {
                exr_coding_channel_info_t &channel = encode.channels[c];
                channel.encode_from_ptr = from;
                code_as_stored(channel);
            }
            code = exr_encoding_choose_default_routines(context, 0, &encode);
        }
        if (code == EXR_ERR_SUCCESS) {
            encode.encoding_user_data = const_cast<uint8_t *>(from);
            // These must come after the default routines are chosen, which would overwrite them.
            // Without a write function the run ends once the block is compressed, and without a
            // yield function no thread waits for its turn.
            encode.convert_and_pack_fn = pack_lines;
            encode.yield_until_ready_fn = nullptr;
            encode.write_fn = nullptr;
            code = exr_encoding_run(context, 0, &encode);
        }
        if (code == EXR_ERR_SUCCESS) {
            // The buffer belongs to the pipeline and goes with it below, so the bytes are copied
            // out.
            const uint8_t *bytes = static_cast<const uint8_t *>(encode.compressed_buffer);
            compressed_[i].assign(bytes, bytes + encode.compressed_bytes);
        }
        // Comes before the test of code because fail() does not return, and the pipeline's buffers
        // would leak.
        exr_encoding_destroy(context, &encode);
        if (code != EXR_ERR_SUCCESS)
            fail(code);
    });
    for (size_t i = 0; i < blocks; ++i) {
        const std::vector<uint8_t> &bytes = i < raw.size() && !raw[i].empty() ? raw[i] : compressed_[i];
        const int64_t line = first + static_cast<int64_t>(i) * lines_per_block_;
        // Lets write_stream gather the chunk without copying it. The bytes must then stay
        // unchanged until the flush after the loop, and they do: neither raw nor compressed_ is
        // touched before it.
        sink_->kept = bytes.data();
        const exr_result_t code = exr_write_scanline_chunk(context, 0, static_cast<int>(format_.window.y0 + line),
                                                           bytes.data(), bytes.size());
        sink_->kept = nullptr;
        if (code != EXR_ERR_SUCCESS)
            fail(code);
    }
    // The gathered pieces point into raw, which the caller may free once this returns.
    if (!flush())
        fail(EXR_ERR_WRITE_IO);
}

bool Exr_Writer::flush()
{
    if (sink_->writes.flush())
        return true;
    sink_->error = sink_->writes.error();
    return false;
}

void Exr_Writer::finish()
{
    exr_context_t context = static_cast<exr_context_t>(context_);
    // Cleared before anything can fail, so that the destructor does not finish the context a
    // second time.
    context_ = nullptr;
    const exr_result_t code = exr_finish(&context);
    if (code != EXR_ERR_SUCCESS)
        fail(code);
    // exr_finish writes the offset table through the sink, so the flush has to follow it.
    if (!flush())
        fail(EXR_ERR_WRITE_IO);
}

bool is_exr_name(const std::string &name) { return ends_in_ignoring_case(name, ".exr"); }
