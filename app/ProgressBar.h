// The progress bar of the long tasks (/verbose): the counts of the progress callbacks turned
// into the end of a bar 300 units long, drawn as one line on a terminal.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class ProgressBar {
public:
    struct Rect {
        int left;
        int top;
        int right;
        int bottom;
    };

    // Draws on the descriptor fd, redrawn in place, only when it is a terminal; otherwise the
    // bar only counts, and a completed bar (complete) writes its final line once, at its end.
    // On a terminal the line is cut to the terminal's width, and while the bar draws on
    // standard error, text written through std::cout or std::cerr to a terminal first clears
    // the bar's line, so that the text stands on lines of its own and the bar is drawn again
    // below it. Pushes nothing.
    explicit ProgressBar(const std::string& caption, int fd = 2);
    // Writes out what standard output holds (the counters printed beside the bar), draws the
    // last state and ends the line.
    virtual ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void addTotal(int frames);
    // count: progress so far in the caller's unit; a count below the previous one starts a new
    // pass that carries on from the previous end. Always 0: the bar never asks to stop.
    int update(void* argument, int count);
    void setCaption(const std::string& caption);
    // The counts are frames (shown as "n of total frames" beside the percent); false for a
    // bar counted in other units.
    void countFrames(bool frames) { showsFrames = frames; }
    // A run that completed: the bar ends at its full length (a callers' count fed only every
    // few frames may stop short of the total), and is drawn now. A bar already past its full
    // length stays where it is. Always 0, as update.
    int complete();

    // Where the bar ends: left margin + (carried + count) x bar length / total.
    int barEnd() const { return filled.right; }
    bool isDrawing() const { return fd >= 0; }
    // Drawing on the terminal that standard output also shows: the bar is the one progress
    // display there, and the callbacks' counters stay off it.
    bool sharesTerminalWithStandardOutput() const { return fd >= 0 && standardOutputIsTerminal; }
    // Other text is about to go to the terminal: the bar's line is cleared (drawn again at the
    // next update or at the end). textWritten says whether that text ended its line.
    void yieldLine();
    void textWritten(bool endsLine);
    // How many times the bar was drawn so far (0 when it does not draw).
    unsigned redraws() const { return drawCount; }

    int barLength = 300;
    int barHeight = 15;
    int windowWidth = 320;
    int clientHeight = 35;
    int leftMargin = 10;
    int topMargin = 10;
    int total = 0;
    int lastCount = 0;
    int carriedCount = 0;
    Rect filled;
    Rect white;

private:
    void draw();

    static constexpr int kCells = 50;
    std::string line() const;
    // The line without its carriage return and closing blanks, with a bar of width cells.
    std::string body(int width, bool withCaption) const;
    // Fits the line to the terminal: fewer cells, then no caption.
    std::string fitted() const;

    class StreamGuard;
    std::unique_ptr<StreamGuard> outGuard;
    std::unique_ptr<StreamGuard> errGuard;
    int columns = 0;        // the terminal's width; 0 when it does not say
    bool standardOutputIsTerminal = false;
    bool lineShown = false;  // the bar's text stands on the terminal's current line
    bool midLine = false;    // other text left the cursor inside a line
    size_t shownLength = 0;

    std::string caption;
    int fd = -1;
    int finalFd = -1;  // not a terminal: the final line of a completed bar goes here
    bool completed = false;
    bool showsFrames = true;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool pending = false;  // a state not yet drawn
    bool drawnOnce = false;
    unsigned drawCount = 0;
    std::chrono::steady_clock::time_point lastDraw;
};
