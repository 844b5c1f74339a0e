/*
 * Loads a profile file by passing each call to a current state object, which does the work and
 * moves the reader on to the next state. Opening leads to the dormant state, detection to one
 * state per character format, and a successful read to the done state. The states hold no data;
 * path, file handle, size and the ok flag live in the reader and are changed by the states
 * directly. A failed detect, read or reset clears ok and parks the reader in the error state, from
 * which a reset can start again.
 */
#include "app/streaming/WMFProfileReader.h"

#include <cstring>
#include <vector>

// Each state exists once and lives as long as the program.
#define QKZ_READER_STATE_INSTANCE(Class) \
    ReaderState* Class::instance() {     \
        static Class state;              \
        return &state;                   \
    }
QKZ_READER_STATE_INSTANCE(ReaderState)
QKZ_READER_STATE_INSTANCE(ReaderError)
QKZ_READER_STATE_INSTANCE(ReaderDormant)
QKZ_READER_STATE_INSTANCE(ReaderDefined)
QKZ_READER_STATE_INSTANCE(ReaderDefinedUTF16Little)
QKZ_READER_STATE_INSTANCE(ReaderDefinedUTF16Big)
QKZ_READER_STATE_INSTANCE(ReaderDefinedUTF32Big)
QKZ_READER_STATE_INSTANCE(ReaderDefinedUTF32Little)
QKZ_READER_STATE_INSTANCE(ReaderDefinedASCII)
QKZ_READER_STATE_INSTANCE(ReaderDefinedUTF8)
QKZ_READER_STATE_INSTANCE(ReaderDone)
#undef QKZ_READER_STATE_INSTANCE

void ReaderState::changeState(WMFProfileReader& context, ReaderState* state) { context.setState(state); }

// Inherited by the other states without an override, so it works from the error and done states
// too. The old file is closed before the name is checked, so a refused name leaves no file open.
bool ReaderState::reset(WMFProfileReader& context) {
    bool closeFailed = false;
    if (context.file) {
        closeFailed = std::fclose(context.file) != 0;
        context.file = nullptr;
    }
    const std::string& p = context.path;
    // The length test comes first because size() - 4 would wrap around on a shorter path. The
    // comparison is case-sensitive, so ".PRX" is refused.
    if (p.size() < 4 || p.compare(p.size() - 4, 4, ".prx") != 0) {
        std::fprintf(stderr, "ReaderState::reset() - %s does not have a .prx filename extension.  \n", p.c_str());
        return false;
    }
    if (closeFailed) return false;
    // Binary: the UTF-16 read needs the bytes unchanged.
    context.file = std::fopen(p.c_str(), "rb");
    if (!context.file) return false;
    if (std::fseek(context.file, 0, SEEK_END) != 0) return false;
    context.size = std::ftell(context.file);
    if (context.size < 0 || std::fseek(context.file, 0, SEEK_SET) != 0) return false;
    changeState(context, ReaderDormant::instance());
    return true;
}

// The other states inherit a detect that answers false, so a second detect without a reset puts
// the reader in the error state. The four bytes read here are not pushed back; the UTF-16 read
// seeks to the start itself.
bool ReaderDormant::detect(WMFProfileReader& context) {
    if (!context.ok || !context.file) return false;
    unsigned char b[4] = {0, 0, 0, 0};
    const size_t n = std::fread(b, 1, 4, context.file);
    if (n == 0) {
        if (std::feof(context.file)) {
            std::fprintf(stderr, "empty profile\n");
        } else if (std::ferror(context.file)) {
            std::perror(("Error reading Windows Media profile " + context.path).c_str());
        } else {
            std::fprintf(stderr, "Failed to determine character format of Windows Media profile %s\n",
                         context.path.c_str());
        }
        return false;
    }
    if (n < 4) {
        std::fprintf(stderr, "Windows Media profile %s appears corrupted\n", context.path.c_str());
        return false;
    }
    const auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7E; };
    ReaderState* next;
    // The order matters. FF FE also begins the UTF-32 little-endian mark FF FE 00 00, so that case
    // is excluded here and caught further down. Text without a mark, such as 3C 00 70 00, fails
    // the printable test on its zero bytes and ends in the last branch as UTF-16 little-endian.
    if (b[0] == 0xFF && b[1] == 0xFE && !(b[2] == 0 && b[3] == 0)) next = ReaderDefinedUTF16Little::instance();
    else if (b[0] == 0xFE && b[1] == 0xFF) next = ReaderDefinedUTF16Big::instance();
    else if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) next = ReaderDefinedUTF8::instance();
    else if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3])) next = ReaderDefinedASCII::instance();
    else if (b[0] == 0xFF && b[1] == 0xFE) next = ReaderDefinedUTF32Little::instance();
    else if (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) next = ReaderDefinedUTF32Big::instance();
    else next = ReaderDefinedUTF16Little::instance();
    changeState(context, next);
    return true;
}

bool ReaderDefined::refuse(WMFProfileReader& context, const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    // The public read sees the false answer and switches to the error state; the file stays open
    // until a reset or the destructor.
    context.ok = false;
    return false;
}

bool ReaderDefinedUTF16Little::getLength(WMFProfileReader& context, long& count) {
    // One unit more than the file holds: a 10-byte file gives 6, which covers its 5 units and a
    // closing zero.
    count = context.size / 2 + 1;
    return true;
}

bool ReaderDefinedUTF16Little::read(WMFProfileReader& context, char16_t*& buffer) {
    const long n = context.size / 2 + 1;
    bool good = false;
    std::vector<unsigned char> bytes;
    size_t units = 0;
    if (context.ok && context.file) {
        bytes.assign(size_t(n) * 2, 0);
        if (std::fseek(context.file, 0, SEEK_SET) == 0) {
            // Asking for one unit more than was measured makes fread run into the end and set the
            // end-of-file flag. For 10 bytes it asks for 6 units and gets 5. A file that has grown
            // since it was measured fills the request without reaching the end and is rejected.
            units = std::fread(bytes.data(), 2, size_t(n), context.file);
            good = units >= 1 && std::feof(context.file);
        }
        if (std::ferror(context.file)) std::perror(("Error reading Windows Media profile " + context.path).c_str());
    }
    bool closed = false;
    if (context.file) {
        closed = std::fclose(context.file) == 0;
        context.file = nullptr;
    }
    // Tested after the close, so the file is shut whether or not the read worked, and the caller's
    // buffer is untouched on failure.
    if (!good || !closed || !buffer) return false;
    // The first unit is dropped only when it is the byte-order mark; text without one is kept
    // whole. The caller's buffer holds size / 2 + 1 units, so a zero unit always follows.
    const size_t skip = bytes[0] == 0xFF && bytes[1] == 0xFE ? 1 : 0;
    // Units are put together from single bytes, low byte first, so the result does not depend on
    // the machine's byte order.
    for (size_t i = skip; i < units; ++i)
        buffer[i - skip] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    // The done state inherits a read and a getLength that answer false, so the text can be fetched
    // once per reset.
    changeState(context, ReaderDone::instance());
    return true;
}

bool ReaderDefinedUTF16Big::getLength(WMFProfileReader& context, long& count) {
    count = context.size / 2 + 1;
    return true;
}
bool ReaderDefinedUTF16Big::read(WMFProfileReader& context, char16_t*&) {
    return refuse(context, "Unsupported character format:  UTF-16, BIG ENDIAN");
}
bool ReaderDefinedUTF32Big::getLength(WMFProfileReader& context, long& count) {
    count = context.size / 4 + 1;
    return true;
}
bool ReaderDefinedUTF32Big::read(WMFProfileReader& context, char16_t*&) {
    return refuse(context, "Unsupported character format:  UTF-32, BIG ENDIAN");
}
bool ReaderDefinedUTF32Little::getLength(WMFProfileReader& context, long& count) {
    count = context.size / 4 + 1;
    return true;
}
bool ReaderDefinedUTF32Little::read(WMFProfileReader& context, char16_t*&) {
    return refuse(context, "Unsupported character format:  UTF-32, LITTLE ENDIAN");
}
bool ReaderDefinedASCII::getLength(WMFProfileReader& context, long& count) {
    count = context.size + 1;
    return true;
}
bool ReaderDefinedASCII::read(WMFProfileReader& context, char16_t*&) {
    return refuse(context, "Unsupported character format:  ASCII");
}
bool ReaderDefinedUTF8::getLength(WMFProfileReader& context, long& count) {
    // One unit per byte is enough for UTF-8, since even a four-byte sequence becomes just two
    // UTF-16 units.
    count = context.size + 1;
    return true;
}
bool ReaderDefinedUTF8::read(WMFProfileReader& context, char16_t*&) {
    return refuse(context, "Unsupported character format:  UTF-8");
}

// The dormant state is set before reset runs because reset is itself dispatched through the state
// pointer.
WMFProfileReader::WMFProfileReader(const std::string& p) : path(p), state(ReaderDormant::instance()) {
    ok = !path.empty() && state != nullptr;
    if (ok) ok = reset();
    if (!ok) state = ReaderError::instance();
}

WMFProfileReader::~WMFProfileReader() {
    if (file) std::fclose(file);
}

bool WMFProfileReader::detect() {
    if (ok) ok = state->detect(*this);
    if (!ok) state = ReaderError::instance();
    return ok;
}

// Goes to the state without testing ok: before detect, or after a failure, the state answers false
// and leaves count as it was.
bool WMFProfileReader::getLength(long& count) { return state->getLength(*this, count); }

bool WMFProfileReader::read(char16_t*& buffer) {
    // A null buffer is turned down before the state is asked, so the reader stays usable for
    // another try.
    if (!buffer) return false;
    if (ok) ok = state->read(*this, buffer);
    if (!ok) state = ReaderError::instance();
    return ok;
}

bool WMFProfileReader::reset() {
    ok = state->reset(*this);
    if (!ok) state = ReaderError::instance();
    return ok;
}
