// Reader of a Windows Media profile file (".prx"): tells the character format from the first
// four bytes and reads UTF-16 little-endian text, without its byte-order mark, into the
// caller's buffer; every other format is refused. A state machine: the reader is the context,
// each state a class derived from ReaderState (one object per state, made on first use).
//
// The reader reports on the console only (error stream, standard output for refusals) and
// pushes nothing on the error stack. Order of use: construct, isError, detect, getLength, a
// zero-filled buffer of that many UTF-16 units, read.
#pragma once

#include <cstdio>
#include <string>

class WMFProfileReader;

class ReaderState {
public:
    virtual ~ReaderState() = default;
    virtual const char* getName() const { return "ReaderState"; }
    // UTF-16 units the caller must provide for the text.
    virtual bool getLength(WMFProfileReader&, long&) { return false; }
    virtual bool detect(WMFProfileReader&) { return false; }
    virtual bool read(WMFProfileReader&, char16_t*&) { return false; }
    // Closes and reopens the file and measures it; back to ReaderDormant.
    virtual bool reset(WMFProfileReader& context);

    static ReaderState* instance();

protected:
    void changeState(WMFProfileReader& context, ReaderState* state);
};

class ReaderError : public ReaderState {
public:
    const char* getName() const override { return "ReaderError"; }
    static ReaderState* instance();
};

class ReaderDormant : public ReaderState {
public:
    const char* getName() const override { return "ReaderDormant"; }
    bool detect(WMFProfileReader& context) override;
    static ReaderState* instance();
};

class ReaderDefined : public ReaderState {
public:
    const char* getName() const override { return "ReaderDefined"; }
    static ReaderState* instance();

protected:
    // Prints the refusal on standard output and fails the context.
    bool refuse(WMFProfileReader& context, const char* text);
};

class ReaderDefinedUTF16Little : public ReaderDefined {
public:
    const char* getName() const override { return "ReaderDefinedUTF16Little"; }
    bool getLength(WMFProfileReader& context, long& count) override;
    bool read(WMFProfileReader& context, char16_t*& buffer) override;
    static ReaderState* instance();
};

class ReaderDefinedUTF16Big : public ReaderDefined {
public:
    const char* getName() const override { return "ReaderDefinedUTF16Big"; }
    bool getLength(WMFProfileReader& context, long& count) override;
    bool read(WMFProfileReader& context, char16_t*&) override;
    static ReaderState* instance();
};

class ReaderDefinedUTF32Big : public ReaderDefined {
public:
    const char* getName() const override { return "ReaderDefinedUTF32Big"; }
    bool getLength(WMFProfileReader& context, long& count) override;
    bool read(WMFProfileReader& context, char16_t*&) override;
    static ReaderState* instance();
};

class ReaderDefinedUTF32Little : public ReaderDefined {
public:
    const char* getName() const override { return "ReaderDefinedUTF32Little"; }
    bool getLength(WMFProfileReader& context, long& count) override;
    bool read(WMFProfileReader& context, char16_t*&) override;
    static ReaderState* instance();
};

class ReaderDefinedASCII : public ReaderDefined {
public:
    const char* getName() const override { return "ReaderDefinedASCII"; }
    bool getLength(WMFProfileReader& context, long& count) override;
    bool read(WMFProfileReader& context, char16_t*&) override;
    static ReaderState* instance();
};

class ReaderDefinedUTF8 : public ReaderDefined {
public:
    const char* getName() const override { return "ReaderDefinedUTF8"; }
    bool getLength(WMFProfileReader& context, long& count) override;
    bool read(WMFProfileReader& context, char16_t*&) override;
    static ReaderState* instance();
};

class ReaderDone : public ReaderState {
public:
    const char* getName() const override { return "ReaderDone"; }
    static ReaderState* instance();
};

class WMFProfileReader {
public:
    explicit WMFProfileReader(const std::string& path);
    // Closes the file when it is still open.
    ~WMFProfileReader();
    WMFProfileReader(const WMFProfileReader&) = delete;
    WMFProfileReader& operator=(const WMFProfileReader&) = delete;

    bool isError() const { return !ok; }
    bool detect();
    bool getLength(long& count);
    // buffer: at least getLength units, zero-filled; receives the text after the byte-order mark.
    bool read(char16_t*& buffer);
    bool reset();
    void setState(ReaderState* s) { state = s; }

    std::string path;
    FILE* file = nullptr;
    long size = 0;
    bool ok = true;
    ReaderState* state = nullptr;
};
