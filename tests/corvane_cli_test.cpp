// corvane run end to end on series that the tests write: every fault of the command line
// and of opening the series, with its exact message, the order in which faults are found,
// and input that must neither crash nor hang the reader.

#include "hipic_fixture.h"
#include "hipic_write.h"
#include "process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds small image series on disk, starts the corvane executable on them as a separate process,
// and compares its standard error, exit status and standard output with what is expected. Most
// checks are CliCase values: prepare writes the files and returns a Scenario, and the one
// CorvaneFault test body runs it. Series makes a sound series that a case then damages, and Cli
// turns its directory and a string of numbers into arguments. Two table-driven tests, for refused
// and accepted numbers, write one series and run the program on it repeatedly, so nothing in their
// loops may alter its files.
constexpr uint16_t kWidth = 8;
// With six rows, layers 0 to 5 exist when no Dz is given. The numbers in the argument tables (5
// accepted, 6 refused, a Dz of 6 too large) follow from this height, and the limits on the centre
// from the width: the last column is 7. Changing either constant means working those tables out
// again.
constexpr uint16_t kHeight = 6;
constexpr int kViews = 4;
// Arguments after the directory that pass every check on the standard series (Dr 1,
// centres 3, 3.5, 4, layer 2, RA0 0), and the same with a layer that fails the last check:
// a series or value that is accepted shows up as that later fault.
const char* const kGood = "1 3 0.5 3 2 0";
const char* const kBadLayer = "1 3 0.5 3 99 0";
const std::string kUsage = "usage : corvane HiPic/ Dr RC_base step count {Dz} layer RA0 STG/\n";
// Together with kBadLayer this stands for "the series was accepted". CorvaneFault demands exit
// status 1 and empty standard output, so a case cannot show acceptance by a successful run; it
// shows it by getting as far as the layer check, which comes after the series has been opened.
const std::string kSlice = "bad slice position.\n";

// A run that a case prepares, and the whole of standard error it must produce.
struct Scenario {
    // The cases fill this struct by position, so the order of the members matters. Those from env
    // on have defaults and can be left off the end, but a case that needs options must still write
    // {} for an unused env or input before it.
    std::vector<std::string> args;  // after the program path
    std::string err;
    EnvChanges env = {};
    std::string input = {};
    RunOptions options = {};  // a descriptor given as input is closed after the run
};

struct CliCase {
    std::string name;
    // Called from the test body, not when the case is registered, because the directory passed as
    // root does not exist until then. Expected messages that contain a path are therefore put
    // together inside prepare as well.
    std::function<Scenario(const std::string& root)> prepare;  // writes its files under root
};

// The result becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there and needs the names within one instantiation to differ, so a new case must
// keep to both.
std::string NameOf(const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; }
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failure would show the raw bytes of the struct, which holds a std::function and has no
// printed form of its own.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// dir, the words of numbers, and an output directory.
std::vector<std::string> Cli(const std::string& dir, const std::string& numbers)
{
    // The count of words decides the form of the command: six words give eight arguments, without
    // Dz, and seven words give nine, with Dz between count and layer. kGood has six.
    std::vector<std::string> args{dir};
    std::istringstream words(numbers);
    // Splitting at white space means that an argument which is empty or contains a blank cannot be
    // passed this way. BoundaryValues has such arguments, for example " 2 4", and so builds its
    // argument list itself.
    for (std::string w; words >> w;) args.push_back(w);
    // For a series in root/s this is root/out. No case that uses this helper creates that
    // directory, as the runs are expected to end with a fault.
    args.push_back(dir + "/../out/");
    return args;
}

// Writes the standard series (8 x 6, two open-beam images, four views), after change has
// had its say, into root/name and returns that directory.
std::string Series(const std::string& root, const std::function<void(FixtureSeries&)>& change = {},
                   const std::string& name = "s")
{
    FixtureSeries s = SimpleSeries(kWidth, kHeight, kViews);
    // An empty function converts to false, so the default argument leaves the series as it is. The
    // change is made before anything is written, so that the log, the headers and the pixels all
    // come from the same altered description. A change of width or height has to bring the pixel
    // vectors into line too, as EveryImageEmpty does.
    if (change) change(s);
    const std::string dir = root + "/" + name;
    fs::create_directories(dir);
    WriteSeries(dir, s);
    return dir;
}

// The standard series with its log replaced by text.
std::string SeriesWithLog(const std::string& root, const std::string& text)
{
    const std::string dir = Series(root);
    // The images stay as they were, so q1 to q6 exist whatever the text says, and a line that
    // names 99 or 0 names a missing file. Blanks and tabs in text count: a message quotes a faulty
    // line from its very start to the end of its fourth field, so "  3\t1.5 0 2 trailing text"
    // comes back as "  3\t1.5 0 2".
    WriteFileText(dir + "/output.log", text);
    return dir;
}

// The standard log: open beam q1 at 0 and q2 at 5, views q3..q6 at 1..4.
const std::string kLog = "1 0 0 0\n2 5 0 0\n3 1 0 1\n4 2 1 1\n5 3 2 1\n6 4 3 1\n";

// Taking int lets a case mix character literals with plain numbers, as in {'I', 'M', 0}, without a
// cast at each value. The conversion keeps the low eight bits, so values are meant to lie between
// 0 and 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Of two names in dir, the one the platform lists later.
std::string ListedLater(const std::string& dir, const std::string& a, const std::string& b)
{
    // The order of readdir is up to the file system and need not be alphabetical, so the expected
    // name cannot be written down in advance. Each match overwrites the one before, which leaves
    // the later of the two, or an empty string if neither is there. Call this after the last
    // change to the directory, since adding or removing files may change the order.
    DIR* d = opendir(dir.c_str());
    std::string later;
    while (const dirent* e = readdir(d)) {
        if (e->d_name == a || e->d_name == b) later = e->d_name;
    }
    closedir(d);
    return later;
}

// Standard input that gives text and then fails with a read error rather than an end of
// file: a socket whose peer is gone while data it was sent lay unread (ECONNRESET).
RunOptions InputThatFailsAfter(const std::string& text)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair failed");
    // Both writes must come before the close. The byte sent through ends[1] waits unread at
    // ends[0], and closing ends[0] over it is what turns the end of the stream into an error;
    // without it the reader would see a normal end of file. The text goes the other way and waits
    // at ends[1]. Nobody reads yet, so it has to fit into the socket's buffer or the write would
    // block.
    const bool sent = write(ends[1], "x", 1) == 1 &&
                      write(ends[0], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(ends[0]);
    if (!sent) throw std::runtime_error("socket write failed");
    RunOptions options;
    // The descriptor now belongs to whoever receives the options. CorvaneFault closes it once the
    // program has finished.
    options.input = ends[1];
    return options;
}

RunOptions ClosedInput()
{
    RunOptions options;
    options.input = kClosed;
    return options;
}

// The standard series with one of its files replaced by a FIFO or a directory.
std::string SeriesWithSpecialFile(const std::string& root, const std::string& name, bool fifo)
{
    const std::string dir = Series(root);
    // The regular file has to go first: mkfifo fails on a path that exists, and a directory cannot
    // be created where a file stands.
    fs::remove(dir + "/" + name);
    if (fifo) {
        // The mode lets the owner read the FIFO, so that a refusal to open it is due to its type
        // and not to missing permission.
        if (mkfifo((dir + "/" + name).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    } else {
        fs::create_directory(dir + "/" + name);
    }
    return dir;
}

class CorvaneFault : public ::testing::TestWithParam<CliCase> {};

// One body serves every suite instantiated below. The whole of standard error is compared, so a
// second message or a missing line feed fails the case just as a wrong text does, and empty
// standard output shows that the run stopped before it reported any result. EXPECT is used
// throughout, so that one failure still lets the other two values be seen.
TEST_P(CorvaneFault, ReportsExactlyOneLineAndExitsWithOne)
{
    TempDir root;
    const Scenario run = GetParam().prepare(root.path());
    std::vector<std::string> argv{CORVANE_PATH};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    const RunResult r = RunProgram(argv, run.env, run.input, run.options);
    // This must wait until the run is over, because the program reads from the descriptor while it
    // runs. Negative values are not descriptors and are left alone.
    if (run.options.input >= 0) close(run.options.input);
    EXPECT_EQ(r.err, run.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// The command line: the count of arguments, and the series opened before any number is read.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, CorvaneFault,
    ::testing::Values(
        CliCase{"SevenArguments", [](const std::string& root) { return Scenario{{root, "1", "3", "0.5", "3", "2", "0"}, kUsage}; }},
        CliCase{"TenArguments",
                [](const std::string& root) {
                    // One more than the longest valid form. Nine arguments, the directory, seven
                    // numbers with Dz, and the output directory, would be accepted; the tenth
                    // brings the usage line even though all those before it are well formed.
                    return Scenario{{root, "1", "3", "0.5", "3", "0", "2", "0", "out", "extra"}, kUsage};
                }},
        CliCase{"NoArguments", [](const std::string&) { return Scenario{{}, kUsage}; }},
        CliCase{"CountCheckedBeforeSeries", [](const std::string& root) { return Scenario{{root + "/none", "0"}, kUsage}; }},
        CliCase{"SeriesBeforeNumbers",
                [](const std::string& root) {
                    // Dr, centre, step, count and layer are all out of range here, so any check of
                    // numbers made before the directory is opened would produce a different
                    // message.
                    return Scenario{Cli(root + "/none", "0 0 0 0 -1 0"), root + "/none : directory not open.\n"};
                }},
        CliCase{"OneView",
                [](const std::string& root) {
                    // Three images are the two open beams and a single view. As in the case above,
                    // the numbers are bad too, which places the count of views before all checks
                    // of numbers.
                    const std::string dir = Series(root, [](FixtureSeries& s) { s.images.resize(3); });
                    return Scenario{Cli(dir, "0 0 0 0 -1 0"), "too few views.\n"};
                }},
        CliCase{"FewViewsBeforeDr",
                [](const std::string& root) {
                    // Here Dr is the one bad number. This pins the order of two neighbouring
                    // checks: the count of views, then Dr.
                    const std::string dir = Series(root, [](FixtureSeries& s) { s.images.resize(3); });
                    return Scenario{Cli(dir, "0 3 0.5 3 2 0"), "too few views.\n"};
                }}),
    NameOf);

// Numbers after the standard series, each refused by one check of the command line: the
// checks in their order, then pairs of faults of which the one checked first is reported.
struct ArgumentCase {
    const char* name;
    // Six words leave Dz out and seven put it fifth, so "1 3 0.5 3 6 0" asks for layer 6 while "1
    // 3 0.5 3 6 2 0" asks for a Dz of 6 and layer 2.
    const char* numbers;  // the arguments from Dr to RA0
    const char* message;  // the whole of standard error, less its line feed
};

// The last centre is base + (count - 1) x step and must stay below column 7: 3 + 4 x 1 = 7 is
// refused, as is 3 + 8 x 0.5 = 7 in CentreBeforeDz. A Dz counts by its size in whole rows,
// fractions upwards, and must stay below the height: -5.5 counts as 6 and is refused. The layers
// then run to 5 plus that count, so with Dz 2.5 the last is 5 + 3 = 8 and 9 is refused, and with
// -5 the last is 10 and 11 is refused.
const ArgumentCase kArgumentCases[] = {
    {"DrZero", "0 0 0 0 -1 0", "bad horizontal interval of detectors on HiPic image."},
    {"DrBelowLimit", "9.9e-10 3 0.5 3 2 0", "bad horizontal interval of detectors on HiPic image."},
    {"DrWithoutNumber", "abc 3 0.5 3 2 0", "bad horizontal interval of detectors on HiPic image."},
    {"DrNotANumber", "nan 3 0.5 3 2 0", "bad horizontal interval of detectors on HiPic image."},
    {"CentreZero", "1 0 0.5 3 -1 0", "bad range of rotation center."},
    {"CentreNegative", "1 -2 0.5 3 2 0", "bad range of rotation center."},
    {"CentreNotANumber", "1 nan 0.5 3 2 0", "bad range of rotation center."},
    {"StepZero", "1 3 0 3 2 0", "bad range of rotation center."},
    {"CountZero", "1 3 0.5 0 2 0", "bad range of rotation center."},
    {"CountWithoutDigits", "1 3 0.5 x 2 0", "bad range of rotation center."},
    {"CountBeyondInt", "1 3 0.5 99999999999 2 0", "bad range of rotation center."},
    {"LastCentreOnLastColumn", "1 3 1 5 2 0", "bad range of rotation center."},
    {"InfiniteStepOfOneCentre", "1 3 inf 1 2 0", "bad range of rotation center."},
    {"DzAsTallAsImage", "1 3 0.5 3 6 2 0", "too large vertical displacement."},
    {"NegativeDzRoundingUpToHeight", "1 3 0.5 3 -5.5 2 0", "too large vertical displacement."},
    {"HugeDz", "1 3 0.5 3 1e300 2 0", "too large vertical displacement."},
    {"DzNotANumber", "1 3 0.5 3 nan 2 0", "too large vertical displacement."},
    {"LayerNegative", "1 3 0.5 3 -1 0", "bad slice position."},
    {"LayerEqualToHeight", "1 3 0.5 3 6 0", "bad slice position."},
    {"LayerEqualToHeightWithDzZero", "1 3 0.5 3 0 6 0", "bad slice position."},
    {"LayerPastDzRange", "1 3 0.5 3 2.5 9 0", "bad slice position."},
    {"LayerPastLargestDz", "1 3 0.5 3 -5 11 0", "bad slice position."},
    {"LayerBeyondInt", "1 3 0.5 3 99999999999 0", "bad slice position."},
    {"DrBeforeCentre", "0 0 0.5 3 2 0", "bad horizontal interval of detectors on HiPic image."},
    {"CentreBeforeDz", "1 3 0.5 9 99 2 0", "bad range of rotation center."},
    {"DzBeforeLayer", "1 3 0.5 3 7 -1 0", "too large vertical displacement."},
};

TEST(CorvaneArguments, EachRefusedWithItsMessage)
{
    TempDir root;
    // Written once for the whole table. Every run is refused over its numbers, so no case depends
    // on what an earlier one left behind.
    const std::string dir = Series(root.path());
    for (const ArgumentCase& c : kArgumentCases) {
        // Adds the case's name to each failure reported in this pass of the loop. The three
        // expectations are shared by all rows and would not otherwise tell which row failed.
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{CORVANE_PATH};
        const std::vector<std::string> args = Cli(dir, c.numbers);
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.err, std::string(c.message) + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

// Finding the series' files in the directory and the environment.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, CorvaneFault,
    ::testing::Values(
        CliCase{"DirectoryMissing", [](const std::string& root) { return Scenario{Cli(root + "/none", kGood), root + "/none : directory not open.\n"}; }},
        CliCase{"EmptyDirectoryText", [](const std::string&) { return Scenario{Cli("", kGood), " : directory not open.\n"}; }},
        CliCase{"NoLog",
                [](const std::string& root) {
                    // With no name given in the environment, the log is looked up in the
                    // directory, and the message is "file not found". A log named by RHP_O that
                    // cannot be opened gives "file not open" instead; see LogFileNotOpen.
                    const std::string dir = Series(root);
                    fs::remove(dir + "/output.log");
                    return Scenario{Cli(dir, kGood), dir + "/output.log : file not found.\n"};
                }},
        CliCase{"NoLogNorDark",
                [](const std::string& root) {
                    // With both files gone the message names the log, which fixes the order of the
                    // search: log first, dark image second.
                    const std::string dir = Series(root);
                    fs::remove(dir + "/output.log");
                    fs::remove(dir + "/dark.img");
                    return Scenario{Cli(dir, kGood), dir + "/output.log : file not found.\n"};
                }},
        CliCase{"NoDark",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    fs::remove(dir + "/dark.img");
                    return Scenario{Cli(dir, kGood), dir + "/dark.img : file not found.\n"};
                }},
        CliCase{"TrailingSlashKept",
                [](const std::string& root) {
                    // The directory is used exactly as given and a slash is added before the file
                    // name, hence the double slash in the message. Tidying the path would change
                    // the text that the user sees.
                    const std::string dir = Series(root);
                    fs::remove(dir + "/dark.img");
                    return Scenario{Cli(dir + "/", kGood), dir + "//dark.img : file not found.\n"};
                }},
        CliCase{"NoImages",
                [](const std::string& root) {
                    const std::string dir = Series(root, [](FixtureSeries& s) { s.images.clear(); });
                    return Scenario{Cli(dir, kGood), dir + "/q[0-9]*[0-9].img : file not found.\n"};
                }},
        CliCase{"PrefixFromEnvironmentFindsNone",
                [](const std::string& root) {
                    // The value is an upper-case Z, yet the message shows z: the prefix is turned
                    // to lower case before it is used. The directory holds q files alone, so
                    // nothing matches.
                    const std::string dir = Series(root);
                    return Scenario{Cli(dir, kGood), dir + "/z[0-9]*[0-9].img : file not found.\n", {{"RHP_Q", "Z"}}};
                }},
        CliCase{"DigitPrefixMeansDefault",
                [](const std::string& root) { return Scenario{Cli(Series(root), kBadLayer), kSlice, {{"RHP_Q", "5"}}}; }},
        CliCase{"EmptyPrefixMeansDefault",
                [](const std::string& root) { return Scenario{Cli(Series(root), kBadLayer), kSlice, {{"RHP_Q", ""}}}; }},
        CliCase{"UpperCaseNamesAndPrefixWord",
                [](const std::string& root) {
                    // Three rules in one case: the log, the dark image and the images are found
                    // whatever the case of their letters, the prefix is matched the same way, and
                    // only the first letter of RHP_Q counts, as "zed" finds Z1.IMG to Z6.IMG.
                    const std::string dir = Series(root);
                    fs::rename(dir + "/output.log", dir + "/OUTPUT.LOG");
                    fs::rename(dir + "/dark.img", dir + "/Dark.Img");
                    for (int n = 1; n <= 6; ++n)
                        fs::rename(dir + "/q" + std::to_string(n) + ".img", dir + "/Z" + std::to_string(n) + ".IMG");
                    return Scenario{Cli(dir, kBadLayer), kSlice, {{"RHP_Q", "zed"}}};
                }},
        CliCase{"NamesThatAreNotImagesIgnored",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // Each name breaks the pattern in one place: no digits, a sign or other
                    // characters between prefix and number, another prefix, a cut extension, or
                    // something after it. If q2.img.bak were taken for an image, it would clash
                    // with q2.img as a duplicate number.
                    for (const char* junk : {"q.img", "q-3.img", "q%d.img", "qx1.img", "p7.img", "q1.im", "q2.img.bak"})
                        WriteFileText(dir + "/" + junk, "junk");
                    // Unlike the names above, this one is still accepted as number 6. The standard
                    // log names 6, and a number without a file is a fault, so the run reaches the
                    // layer check only if q6b.img serves. Letters after the digits are thus
                    // allowed.
                    fs::rename(dir + "/q6.img", dir + "/q6b.img");
                    return Scenario{Cli(dir, kBadLayer), kSlice};
                }},
        CliCase{"SameNumberTwice",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // Leading zeros do not count, so q05 and q5 are both number 5. The file met
                    // second while the directory is listed is the one reported, which is why the
                    // expected name comes from ListedLater.
                    fs::copy_file(dir + "/q5.img", dir + "/q05.img");
                    return Scenario{Cli(dir, kGood), dir + "/" + ListedLater(dir, "q5.img", "q05.img") + " : duplicated sequence number.\n"};
                }},
        // The catalogue grows with the files, not with their numbers: a stray file with the
        // largest number (or one beyond it, read as the largest) that the log never names
        // costs one entry.
        CliCase{"LargestSequenceNumber",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    WriteFileText(dir + "/q2147483647.img", "junk");
                    return Scenario{Cli(dir, kBadLayer), kSlice};
                }},
        CliCase{"SequenceNumberBeyondInt",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    WriteFileText(dir + "/q99999999999.img", "junk");
                    // This number fits into an int and differs from the largest one, which the
                    // other stray file is read as. The two therefore do not collide as duplicates,
                    // and the series is still accepted.
                    WriteFileText(dir + "/q300000000.img", "junk");
                    return Scenario{Cli(dir, kBadLayer), kSlice};
                }},
        CliCase{"LargeSparseNumberAccepted",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // The numbers used need not be consecutive: nothing lies between 5 and 900.
                    // The log has to be rewritten along with the rename, as its last line must
                    // name a file that exists.
                    fs::rename(dir + "/q6.img", dir + "/q900.img");
                    WriteFileText(dir + "/output.log", "1 0 0 0\n2 5 0 0\n3 1 0 1\n4 2 1 1\n5 3 2 1\n900 4 3 1\n");
                    return Scenario{Cli(dir, kBadLayer), kSlice};
                }},
        CliCase{"LogFromStandardInput",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // With the directory's own log gone, acceptance can only come from the text on
                    // standard input.
                    fs::remove(dir + "/output.log");
                    return Scenario{Cli(dir, kBadLayer), kSlice, {{"RHP_O", "-"}}, kLog};
                }},
        CliCase{"LogFromStandardInputAnyDashValue",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // The series has a sound output.log, so the fault proves that standard input
                    // was read instead: its first line has no numeric fields and ends the log
                    // before any open beam is seen. A leading "-" is enough; the rest of the value
                    // does not matter.
                    return Scenario{Cli(dir, kGood), dir + "/q[0-9]*[0-9].img : no file referred as I0-image.\n",
                               {{"RHP_O", "-log"}}, "header line\n" + kLog};
                }},
        CliCase{"LogPathFromEnvironmentWins",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    WriteFileText(root + "/elsewhere.log", kLog);
                    // Kind 7 is not acceptable, so if this log were read the message would quote
                    // its line. Reaching the layer check shows that the file named by RHP_O was
                    // used in its place.
                    WriteFileText(dir + "/output.log", "3 1 0 7\n");
                    return Scenario{Cli(dir, kBadLayer), kSlice, {{"RHP_O", root + "/elsewhere.log"}}};
                }},
        CliCase{"DarkNameFromEnvironment",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // RHP_D holds a file name inside the series directory, not a path of its own,
                    // in contrast to RHP_O, whose value is used whole.
                    fs::rename(dir + "/dark.img", dir + "/other.img");
                    return Scenario{Cli(dir, kBadLayer), kSlice, {{"RHP_D", "other.img"}}};
                }},
        CliCase{"DarkNameFromEnvironmentMissing",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // A name from the environment is opened directly and not searched for, so its
                    // absence shows as "file not open", whereas a missing dark.img gives "file not
                    // found".
                    return Scenario{Cli(dir, kGood), dir + "/other.img : file not open.\n", {{"RHP_D", "other.img"}}};
                }},
        CliCase{"LogFileNotOpen",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    return Scenario{Cli(dir, kGood), root + "/none/x.log : file not open.\n", {{"RHP_O", root + "/none/x.log"}}};
                }}),
    NameOf);

// Header checks on the dark image and on an image named in the log.
struct HeaderFault {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
};

// The rows show the order in which the header is read: two bytes of magic, two of comment length,
// two each of width and height with the low byte first (8, 0 is 8), four skipped bytes, then two
// of type. Most rows stop part of the way through and expect the message of the field that could
// not be completed. Running out within the skipped bytes is reported as a bad type, since that is
// the next field wanted. TypeThree has all 14 bytes and fails on the value alone.
const HeaderFault kHeaderFaults[] = {
    {"Empty", {}, "bad magic number."},
    {"OneByte", Bytes({'I'}), "bad magic number."},
    {"LowerCaseMagic", Bytes({'i', 'm', 0, 0, 8, 0, 6, 0}), "bad magic number."},
    {"EndsInCommentLength", Bytes({'I', 'M', 0}), "bad comment length."},
    {"EndsInWidth", Bytes({'I', 'M', 0, 0, 8}), "bad image size."},
    {"EndsInHeight", Bytes({'I', 'M', 0, 0, 8, 0, 6}), "bad image size."},
    {"EndsInSkippedBytes", Bytes({'I', 'M', 0, 0, 8, 0, 6, 0, 0, 0}), "bad image type."},
    {"EndsInType", Bytes({'I', 'M', 0, 0, 8, 0, 6, 0, 0, 0, 0, 0, 2}), "bad image type."},
    {"TypeThree", Bytes({'I', 'M', 0, 0, 8, 0, 6, 0, 0, 0, 0, 0, 3, 0}), "bad image type."},
};

INSTANTIATE_TEST_SUITE_P(
    Headers, CorvaneFault,
    ::testing::ValuesIn([] {
        std::vector<CliCase> cases;
        for (const HeaderFault& h : kHeaderFaults) {
            // h is captured by copy, because the function runs long after this loop has ended. The
            // prefixes "Dark" and "View" keep the two cases made from one row apart by name.
            cases.push_back({std::string("Dark") + h.name, [h](const std::string& root) {
                                 const std::string dir = Series(root);
                                 WriteFileBytes(dir + "/dark.img", h.bytes);
                                 return Scenario{Cli(dir, kGood), dir + "/dark.img : " + h.message + "\n"};
                             }});
            cases.push_back({std::string("View") + h.name, [h](const std::string& root) {
                                 const std::string dir = Series(root);
                                 // q4.img is named by the fourth line of the log. The dark image
                                 // and the lines before it are sound, so the first fault met is
                                 // the header of this file.
                                 WriteFileBytes(dir + "/q4.img", h.bytes);
                                 return Scenario{Cli(dir, kGood), dir + "/q4.img : " + h.message + "\n"};
                             }});
        }
        // Images are seeked, so they must be regular files: a FIFO would block the run for
        // ever, and a directory is no image either.
        for (const char* name : {"dark.img", "q1.img", "q4.img"}) {
            for (const bool fifo : {true, false}) {
                std::string label = std::string(fifo ? "Fifo" : "Directory") + "As" + name;
                // The dot has to go because it is not allowed in a test name: "FifoAsdark.img"
                // becomes "FifoAsdarkimg".
                label.erase(label.find('.'), 1);
                cases.push_back({label, [name = std::string(name), fifo](const std::string& root) {
                                     const std::string dir = SeriesWithSpecialFile(root, name, fifo);
                                     RunOptions quick;  // a refusal is immediate; a block is a hang
                                     quick.time_limit = 10;
                                     return Scenario{Cli(dir, kGood), dir + "/" + name + " : file not open.\n", {}, {}, quick};
                                 }});
            }
        }
        cases.push_back({"DarkDanglingLink", [](const std::string& root) {
                             const std::string dir = Series(root);
                             fs::remove(dir + "/dark.img");
                             // A link to nothing still appears when the directory is listed, so
                             // the name is found and the failure comes from opening it. Hence
                             // "file not open" and not "file not found". The old file was removed
                             // first because a link cannot be created over it.
                             fs::create_symlink(root + "/nowhere", dir + "/dark.img");
                             return Scenario{Cli(dir, kGood), dir + "/dark.img : file not open.\n"};
                         }});
        cases.push_back({"ViewDanglingLink", [](const std::string& root) {
                             const std::string dir = Series(root);
                             fs::remove(dir + "/q4.img");
                             fs::create_symlink(root + "/nowhere", dir + "/q4.img");
                             return Scenario{Cli(dir, kGood), dir + "/q4.img : file not open.\n"};
                         }});
        return cases;
    }()),
    NameOf);

// Lines of the log, and the series as the log describes it.
INSTANTIATE_TEST_SUITE_P(
    Log, CorvaneFault,
    ::testing::Values(
        CliCase{"NumberWithoutFile", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, kLog + "0 1 1 1\n"), kGood), "0 1 1 1 : bad sequence number.\n"}; }},
        // Times and keys must be finite numbers; one that is not would pass every check.
        CliCase{"NotANumberOpenBeamTime", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "1 nan 0 0\n" + kLog), kGood), "1 nan 0 0 : unacceptable log data.\n"}; }},
        CliCase{"InfiniteViewTime", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "1 0 0 0\n3 -inf 0 1\n"), kGood), "3 -inf 0 1 : unacceptable log data.\n"}; }},
        CliCase{"TimeBeyondDoubleRange", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "2 1e999 0 0\n"), kGood), "2 1e999 0 0 : unacceptable log data.\n"}; }},
        CliCase{"NotANumberSortKey", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "1 0 0 0\n3 1 NAN 1\n"), kGood), "3 1 NAN 1 : unacceptable log data.\n"}; }},
        CliCase{"NumberCheckedBeforeFiniteTime", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "99 nan 0 0\n"), kGood), "99 nan 0 0 : bad sequence number.\n"}; }},
        // A log that cannot be read to its end is a fault, not a shorter scan.
        CliCase{"ReadErrorAfterEveryLine",
                [](const std::string& root) {
                    // All six lines arrive and would make a complete series, and the bad layer
                    // would then be reported. The read error has to win, so the reader must tell a
                    // failed read from an ordinary end of file.
                    return Scenario{Cli(Series(root), kBadLayer), "- : data read error.\n", {{"RHP_O", "-"}}, {}, InputThatFailsAfter(kLog)};
                }},
        CliCase{"ReadErrorAfterFaultyLine",
                [](const std::string& root) {
                    // Lines are judged as they are read: the faulty line is reported before the
                    // read that fails is ever reached.
                    return Scenario{Cli(Series(root), kBadLayer), "3 1 0 7 : unacceptable log data.\n", {{"RHP_O", "-"}}, {}, InputThatFailsAfter("3 1 0 7\n")};
                }},
        CliCase{"ClosedStandardInput",
                [](const std::string& root) {
                    // Standard input that is not open counts as a failed read, not as an empty
                    // log, which would give the message about the missing I0-image.
                    return Scenario{Cli(Series(root), kBadLayer), "- : data read error.\n", {{"RHP_O", "-"}}, {}, ClosedInput()};
                }},
        CliCase{"LogPathIsDirectory",
                [](const std::string& root) {
                    // A directory can be opened for reading, but reading from it fails, so this is
                    // a read error and not "file not open". The message repeats the value of RHP_O
                    // as it was given.
                    return Scenario{Cli(Series(root), kBadLayer), root + " : data read error.\n", {{"RHP_O", root}}};
                }},
        CliCase{"LogFoundIsDirectory",
                [](const std::string& root) {
                    const std::string dir = SeriesWithSpecialFile(root, "output.log", false);
                    return Scenario{Cli(dir, kBadLayer), dir + "/output.log : data read error.\n"};
                }},
        // The log is only read front to back, so a pipe named by RHP_O serves.
        CliCase{"LogPathIsPipe",
                [](const std::string& root) {
                    return Scenario{Cli(Series(root), kBadLayer), kSlice, {{"RHP_O", "/dev/stdin"}}, kLog};
                }},
        CliCase{"NumberPastCatalogue", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "99\t1\t1\t1\n"), kGood), "99\t1\t1\t1 : bad sequence number.\n"}; }},
        CliCase{"NegativeNumber", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "-1 1 1 1\n"), kGood), "-1 1 1 1 : bad sequence number.\n"}; }},
        CliCase{"KindTwoQuotedToItsEnd", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "  3\t1.5 0 2 trailing text\n"), kGood), "  3\t1.5 0 2 : unacceptable log data.\n"}; }},
        CliCase{"KindMinusOne", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "3 1 0 -1\n"), kGood), "3 1 0 -1 : unacceptable log data.\n"}; }},
        CliCase{"NumberCheckedBeforeKind", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "99 1 0 2\n"), kGood), "99 1 0 2 : bad sequence number.\n"}; }},
        CliCase{"KindCheckedBeforeHeader",
                [](const std::string& root) {
                    const std::string dir = SeriesWithLog(root, "3 1 0 2\n");
                    // Both the line and the file it names are bad. The message about the line
                    // shows that the kind is checked before the image's header is looked at.
                    WriteFileBytes(dir + "/q3.img", Bytes({'X'}));
                    return Scenario{Cli(dir, kGood), "3 1 0 2 : unacceptable log data.\n"};
                }},
        CliCase{"ViewNarrowerThanDark",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // 7 x 6 against the dark image's 8 x 6. The file is complete and its header
                    // valid, so the size is all that can be objected to.
                    WriteHiPicImage(dir + "/q5.img", kWidth - 1, kHeight, std::vector<uint16_t>((kWidth - 1) * kHeight, 900));
                    return Scenario{Cli(dir, kGood), dir + "/q5.img : image size not match.\n"};
                }},
        CliCase{"ViewTallerThanDark",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    WriteHiPicImage(dir + "/q1.img", kWidth, kHeight + 1, std::vector<uint16_t>(kWidth * (kHeight + 1), 900));
                    return Scenario{Cli(dir, kGood), dir + "/q1.img : image size not match.\n"};
                }},
        CliCase{"ViewOfWidthZero",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    // A width of zero passes the header checks and is caught by the comparison
                    // with the dark image. When every image is empty that comparison succeeds, and
                    // the fault appears later; see EveryImageEmpty.
                    WriteHiPicImage(dir + "/q3.img", 0, kHeight, {});
                    return Scenario{Cli(dir, kGood), dir + "/q3.img : image size not match.\n"};
                }},
        CliCase{"SameLineTwice", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, kLog + "4 7 7 1 more\n"), kGood), "4 7 7 1 : duplicated sequence number.\n"}; }},
        CliCase{"ColumnHeaderEndsLog", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "seq time key kind\n" + kLog), kGood), root + "/s/q[0-9]*[0-9].img : no file referred as I0-image.\n"}; }},
        CliCase{"EmptyLineEndsLog", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "1 0 0 0\n2 5 0 0\n\n3 1 0 1\n4 2 1 1\n"), kGood), root + "/s/q[0-9]*[0-9].img : no file referred as I-image.\n"}; }},
        CliCase{"EmptyLog", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, ""), kGood), root + "/s/q[0-9]*[0-9].img : no file referred as I0-image.\n"}; }},
        CliCase{"ViewsOnly", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "3 1 0 1\n4 2 1 1\n"), kGood), root + "/s/q[0-9]*[0-9].img : no file referred as I0-image.\n"}; }},
        CliCase{"OpenBeamOnly", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "1 0 0 0\n2 5 0 0\n"), kGood), root + "/s/q[0-9]*[0-9].img : no file referred as I-image.\n"}; }},
        CliCase{"TruncatedLastLineEndsLog", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, kLog + "99 1 1"), kBadLayer), kSlice}; }},
        CliCase{"UnloggedFilesUnused", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "1 0 0 0\n2 5 0 0\n3 1 0 1\n4 2 1 1\n"), kBadLayer), kSlice}; }}),
    NameOf);

// Loading the dark and open-beam images after the log.
INSTANTIATE_TEST_SUITE_P(
    OpenBeam, CorvaneFault,
    ::testing::Values(
        CliCase{"SameTime", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "1 0 0 0\n2 0 0 0\n3 1 0 1\n4 2 1 1\n"), kGood), root + "/s/output.log : bad time interval.\n"}; }},
        CliCase{"TimesCloserThanSeparation", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "1 0 0 0\n2 1e-10 0 0\n3 1 0 1\n4 2 1 1\n"), kGood), root + "/s/output.log : bad time interval.\n"}; }},
        CliCase{"SameTimeLogOnStandardInput",
                [](const std::string& root) {
                    // The message names the source of the log, which is "-" for standard input,
                    // although the directory holds an output.log as well.
                    return Scenario{Cli(Series(root), kGood), "- : bad time interval.\n", {{"RHP_O", "-"}}, "1 0 0 0\n2 0 0 0\n3 1 0 1\n4 2 1 1\n"};
                }},
        CliCase{"SameTimeUpperCaseLogName",
                [](const std::string& root) {
                    const std::string dir = SeriesWithLog(root, "1 0 0 0\n2 0 0 0\n3 1 0 1\n4 2 1 1\n");
                    // The message must show the name as it stands in the directory, not the
                    // lower-case default that was searched for.
                    fs::rename(dir + "/output.log", dir + "/OUTPUT.LOG");
                    return Scenario{Cli(dir, kGood), dir + "/OUTPUT.LOG : bad time interval.\n"};
                }},
        CliCase{"LaterOpenBeamShort",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    std::vector<uint8_t> b = HiPicImageBytes(kWidth, kHeight, std::vector<uint16_t>(kWidth * kHeight, 3000));
                    // One byte is missing from the last pixel. The header is intact, so the log is
                    // accepted and the loss shows only when the open-beam pixels are read.
                    b.pop_back();
                    WriteFileBytes(dir + "/q2.img", b);
                    return Scenario{Cli(dir, kGood), dir + "/q2.img : data read error.\n"};
                }},
        CliCase{"IntervalCheckedBeforeSecondImageRead",
                [](const std::string& root) {
                    const std::string dir = SeriesWithLog(root, "1 0 0 0\n2 1e-10 0 0\n3 1 0 1\n4 2 1 1\n");
                    std::vector<uint8_t> b = HiPicImageBytes(kWidth, kHeight, std::vector<uint16_t>(kWidth * kHeight, 3000));
                    // The 48 pixels of 3000 need two bytes each, 96 in all, so 70 bytes cannot
                    // hold them, yet the header is whole. The two open beams are also just 1e-10
                    // apart. Since the interval is reported, it must be checked before the pixels
                    // of q2 are read.
                    b.resize(70);
                    WriteFileBytes(dir + "/q2.img", b);
                    return Scenario{Cli(dir, kGood), dir + "/output.log : bad time interval.\n"};
                }},
        CliCase{"FirstImageReadBeforeInterval",
                [](const std::string& root) {
                    const std::string dir = SeriesWithLog(root, "1 0 0 0\n2 1e-10 0 0\n3 1 0 1\n4 2 1 1\n");
                    std::vector<uint8_t> b = HiPicImageBytes(kWidth, kHeight, std::vector<uint16_t>(kWidth * kHeight, 3000));
                    // The counterpart of the case above, with the cut in q1. Now the read error
                    // wins, so the order is first open beam, interval, second open beam.
                    b.resize(70);
                    WriteFileBytes(dir + "/q1.img", b);
                    return Scenario{Cli(dir, kGood), dir + "/q1.img : data read error.\n"};
                }},
        CliCase{"ShortViewNotNoticedWhenOpening",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    std::vector<uint8_t> b = HiPicImageBytes(kWidth, kHeight, std::vector<uint16_t>(kWidth * kHeight, 900));
                    // Twenty bytes are enough for the header checks but not for the pixels. The
                    // run still reaches the layer check, so opening a series does not read the
                    // pixels of its views.
                    b.resize(20);
                    WriteFileBytes(dir + "/q4.img", b);
                    return Scenario{Cli(dir, kBadLayer), kSlice};
                }},
        CliCase{"ShortViewReportedWhenAssembling",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    std::vector<uint8_t> b = HiPicImageBytes(kWidth, kHeight, std::vector<uint16_t>(kWidth * kHeight, 900));
                    // The missing byte belongs to the last of the 48 pixels, which is outside
                    // layer 2 whichever end the rows are counted from. It is reported all the
                    // same, so a view has to be complete even where only one layer is asked for.
                    b.pop_back();
                    WriteFileBytes(dir + "/q4.img", b);
                    return Scenario{Cli(dir, kGood), dir + "/q4.img : data read error.\n"};
                }},
        CliCase{"DarkShort",
                [](const std::string& root) {
                    const std::string dir = Series(root);
                    std::vector<uint8_t> b = HiPicImageBytes(kWidth, kHeight, std::vector<uint16_t>(kWidth * kHeight, 100));
                    b.pop_back();
                    WriteFileBytes(dir + "/dark.img", b);
                    return Scenario{Cli(dir, kGood), dir + "/dark.img : data read error.\n"};
                }},
        CliCase{"EveryImageEmpty",
                [](const std::string& root) {
                    // All sizes agree at 0 x 0, so the comparison in the log passes and the fault
                    // comes from loading the dark image: reading no pixels at all counts as a
                    // failed read. The pixel vectors are cleared so that they match the new size.
                    const std::string dir = Series(root, [](FixtureSeries& s) {
                        s.width = 0;
                        s.height = 0;
                        s.dark.clear();
                        for (FixtureImage& im : s.images) im.pixels.clear();
                    });
                    return Scenario{Cli(dir, kGood), dir + "/dark.img : data read error.\n"};
                }},
        CliCase{"EveryImageOfHeightZero",
                [](const std::string& root) {
                    const std::string dir = Series(root, [](FixtureSeries& s) {
                        // The width stays at 8, so this shows that one zero dimension is enough
                        // for the same fault.
                        s.height = 0;
                        s.dark.clear();
                        for (FixtureImage& im : s.images) im.pixels.clear();
                    });
                    return Scenario{Cli(dir, kGood), dir + "/dark.img : data read error.\n"};
                }},
        CliCase{"SingleOpenBeamAccepted", [](const std::string& root) { return Scenario{Cli(SeriesWithLog(root, "3 1 0 1\n2 5 0 0\n4 2 1 1\n"), kBadLayer), kSlice}; }}),
    NameOf);

// A path of more than 2047 characters: components of 200 characters under root.
std::string LongDirectory(const std::string& root)
{
    // Each step adds 201 characters until there are at least 2300: a root of 20 characters takes
    // 12 steps and ends at 20 + 12 x 201 = 2432. Short components are needed because a single file
    // name is commonly limited to 255 characters, while the path as a whole may be longer.
    std::string dir = root;
    while (dir.size() < 2300) dir += "/" + std::string(200, 'd');
    fs::create_directories(dir);
    return dir;
}

// Input that must neither crash nor hang the reader, nor be taken as a format.
INSTANTIATE_TEST_SUITE_P(
    Robustness, CorvaneFault,
    ::testing::Values(
        CliCase{"LongLineReadInPiecesOf2047",
                [](const std::string& root) {
                    // The first piece ends inside "25", so the second piece is a line "5 30 0 7".
                    std::string line = "1 0 0 0";
                    // The first piece is "1 0 0 0", 2039 blanks and the "2", which makes 2047
                    // characters and a valid line with ignored text behind it. Kind 7 is there to
                    // make the second piece visible, because the message quotes the line exactly
                    // as the reader saw it.
                    line += std::string(2046 - line.size(), ' ') + "25 30 0 7\n";
                    return Scenario{Cli(SeriesWithLog(root, line), kGood), "5 30 0 7 : unacceptable log data.\n"};
                }},
        CliCase{"TenMegabyteLineOfJunk",
                [](const std::string& root) {
                    // The first piece of the junk has no numeric fields and so ends the log. The
                    // line for 99 would be a bad sequence number if it were reached, which shows
                    // that reading really stops there.
                    return Scenario{Cli(SeriesWithLog(root, kLog + std::string(10 << 20, 'x') + "\n99 1 1 1\n"), kBadLayer), kSlice};
                }},
        CliCase{"TenMegabyteLineOfFields",
                [](const std::string& root) {
                    // 7 + 2 x 1020 characters fill the first piece exactly; the next piece
                    // starts a line " 1 1 1 1 ..." that names q1 a second time.
                    std::string line = "1 0 0 0";
                    // Each pass adds two characters, so 5 x 2^20 passes give 10 megabytes. The
                    // second piece reads as number 1, time 1, key 1, kind 1, which is acceptable
                    // in itself and fails only because q1 was taken by the first piece.
                    for (int i = 0; i < (5 << 20); ++i) line += " 1";
                    return Scenario{Cli(SeriesWithLog(root, line + "\n"), kGood), " 1 1 1 1 : duplicated sequence number.\n"};
                }},
        CliCase{"BinaryBytesAndNul",
                [](const std::string& root) {
                    // A NUL ends the text of its line; a line of binary bytes ends the log.
                    const char bytes[] = "1 0 0 0\n2 5 0 0\0 9 9 9 9 \xff\xfe\n3 1 0 1\n4 2 1 1\n\x01\x80\0\x7f\n99 1 1 1\n";
                    // The length is passed because construction from a bare pointer would stop at
                    // the first NUL. Subtracting one leaves out the terminator that the literal
                    // adds. The second line is read as "2 5 0 0" despite what follows its NUL, and
                    // the last line, for 99, must never be reached.
                    const std::string log(bytes, sizeof bytes - 1);
                    return Scenario{Cli(SeriesWithLog(root, log), kBadLayer), kSlice};
                }},
        CliCase{"NulInsideFieldsEndsLog",
                [](const std::string& root) {
                    const char bytes[] = "1 0 0 0\n2 5 0 0\n3 1\0 0 1\n4 2 1 1\n";
                    // The third line is cut to "3 1" by its NUL. Two fields are not a complete
                    // line, so the log ends after the open beams and no view is left.
                    const std::string log(bytes, sizeof bytes - 1);
                    return Scenario{Cli(SeriesWithLog(root, log), kGood), root + "/s/q[0-9]*[0-9].img : no file referred as I-image.\n"};
                }},
        CliCase{"PercentInDirectory",
                [](const std::string& root) {
                    // If a message containing the path were itself used as a printf format, %s and
                    // %n would read or write through arguments that do not exist. The directory
                    // name has to come back unchanged.
                    const std::string dir = Series(root, {}, "s%s%n%x");
                    fs::remove(dir + "/dark.img");
                    return Scenario{Cli(dir, kGood), root + "/s%s%n%x/dark.img : file not found.\n"};
                }},
        CliCase{"PercentInLogPath",
                [](const std::string& root) {
                    return Scenario{Cli(Series(root), kGood), root + "/%s%n%d.log : file not open.\n", {{"RHP_O", root + "/%s%n%d.log"}}};
                }},
        CliCase{"LongDirectoryPath",
                [](const std::string& root) { return Scenario{Cli(Series(LongDirectory(root)), kBadLayer), kSlice}; }},
        CliCase{"LongDirectoryPathInMessage",
                [](const std::string& root) {
                    const std::string dir = Series(LongDirectory(root));
                    // The file ends right after the magic, so the comment length is missing. The
                    // path in the message is over 2300 characters long and must be printed whole,
                    // without being cut.
                    WriteFileBytes(dir + "/q6.img", Bytes({'I', 'M'}));
                    return Scenario{Cli(dir, kGood), dir + "/q6.img : bad comment length.\n"};
                }},
        CliCase{"LongLogPath",
                [](const std::string& root) {
                    // 3000 characters are more than a file name may have on common file systems,
                    // so the open fails. What matters is that the path still appears in full.
                    const std::string log = root + "/" + std::string(3000, 'l');
                    return Scenario{Cli(Series(root), kGood), log + " : file not open.\n", {{"RHP_O", log}}};
                }}),
    NameOf);

// Values at the edges of their ranges pass every check and the run goes on to store the
// sinogram and one slice per centre. Only the labels in front of each line's minimum and
// maximum are compared here; the values belong to the tests of the trial loop.
struct AcceptedCase {
    const char* name;
    // Kept as separate strings and not as one text to be split, because some of these arguments
    // contain blanks or tabs.
    std::vector<std::string> numbers;  // between the directory and the output directory
    std::vector<std::string> labels;   // of the output lines, in order
};

// Standard output with the last two tab-separated fields of every line removed.
std::vector<std::string> Labels(const std::string& out)
{
    std::vector<std::string> labels;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // "2\t3.000000\tmin\tmax" loses max, then min, and leaves "2\t3.000000"; the sinogram's
        // line has no centre and is cut down to the layer alone. A line with fewer than two tabs
        // becomes empty, which matches no expected label and so fails the comparison.
        for (int field = 0; field < 2; ++field) {
            const auto tab = line.rfind('\t');
            line = tab == std::string::npos ? "" : line.substr(0, tab);
        }
        labels.push_back(line);
    }
    return labels;
}

TEST(CorvaneAccepts, BoundaryValues)
{
    // These values lie just inside the limits that kArgumentCases crosses: 5.999 + 1 = 6.999 is
    // below column 7, and a Dz of -4.5 counts as 5 rows, so the last layer is 5 + 5 = 10. A number
    // is read from the start of its argument and the rest is ignored: " 2 4" is a count of 2 and
    // "+2.9" is layer 2. RA0 has no check, so "whatever" is accepted there, though a Dr without a
    // number is refused.
    const AcceptedCase cases[] = {
        {"DrAtLimit", {"1e-9", "3", "0.5", "2", "2", "0"}, {"2", "2\t3.000000", "2\t3.500000"}},
        {"LastCentreJustBelowLastColumn", {"1", "5.999", "1", "2", "2", "0"}, {"2", "2\t5.999000", "2\t6.999000"}},
        {"LastRowWithoutDz", {"1", "3", "0.5", "1", "5", "0"}, {"5", "5\t3.000000"}},
        {"LastRowWithDzZero", {"1", "3", "0.5", "1", "0", "5", "0"}, {"5", "5\t3.000000"}},
        {"LastLayerOfFractionalDz", {"1", "3", "0.5", "1", "2.5", "8", "0"}, {"8", "8\t3.000000"}},
        {"LastLayerOfLargestDz", {"1", "3", "0.5", "1", "5", "10", "0"}, {"10", "10\t3.000000"}},
        {"LastLayerOfNegativeDz", {"1", "3", "0.5", "1", "-4.5", "10", "0"}, {"10", "10\t3.000000"}},
        {"BlanksSignsAndTrailingText", {" +1x", "\t3.0e0c", "0.5;", " 2 4", "+2.9", "-12.5"}, {"2", "2\t3.000000", "2\t3.500000"}},
        {"StartAngleWithoutNumber", {"1", "3", "0.5", "1", "2", "whatever"}, {"2", "2\t3.000000"}},
    };
    TempDir root;
    const std::string dir = Series(root.path());
    for (const AcceptedCase& c : cases) {
        // A separate output directory for each case keeps the files of one run from being mistaken
        // for those of another.
        const std::string out = root / c.name;
        fs::create_directory(out);
        std::vector<std::string> argv{CORVANE_PATH, dir};
        argv.insert(argv.end(), c.numbers.begin(), c.numbers.end());
        argv.push_back(out);
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(Labels(r.out), c.labels) << c.name;
    }
}

// Standard input is the log only when the environment asks for it: a directory whose
// relative name begins with "-" still has its own log read.
TEST(CorvaneCatalogue, DashDirectoryStillReadsItsLog)
{
    TempDir root;
    const std::string dir = Series(root.path());
    // The link is made in the current directory, because a path under root would begin with that
    // root and not with "-". The process number keeps test runs that share the directory from
    // using the same name.
    const std::string link = "-corvane-cli-" + std::to_string(getpid());
    fs::create_directory_symlink(dir, link);
    std::vector<std::string> argv{CORVANE_PATH};
    for (const std::string& a : Cli(link, kBadLayer)) argv.push_back(a);
    const RunResult r = RunProgram(argv);
    // Removes the link and not the series behind it. It is done before the expectations so that
    // the current directory is tidy however they turn out.
    fs::remove(link);
    // The layer fault shows that the series was opened with its own log. Had "-" in the directory
    // name selected standard input, the log would have come from there.
    EXPECT_EQ(r.err, kSlice);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

}  // namespace
