// "vlpkg build" and "vlpkg keygen" run in-process on temporary trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/test_packages.h"
#include "vlpkg/commands.h"
#include "vlpkg/signing_key.h"

using namespace velmara;

namespace {

using testsupport::runTool;
using testsupport::ToolRun;
using testsupport::RawFileEntry;
using testsupport::RawPart;

class BuildCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        dir.write("tree/etc/secret", "s", 0600);
        dir.write("tree/etc/conf", "c=1\n", 0644);
        ASSERT_EQ(symlink("tool", dir.file("tree/bin/alias").c_str()), 0);
        unsetenv("SOURCE_DATE_EPOCH");
    }
    void TearDown() override { unsetenv("SOURCE_DATE_EPOCH"); }

    ToolRun build(std::vector<std::string> extra) {
        std::vector<std::string> args = {"build",     "--name", "demo",
                                         "--version", "7.1rc2", "--build-time",
                                         "1234",      "-o",     dir.file("out.vlp")};
        args.insert(args.end(), extra.begin(), extra.end());
        return runTool(args);
    }

    std::vector<RawPart> outputParts() {
        std::vector<RawPart> parts;
        EXPECT_TRUE(testsupport::splitParts(dir.read("out.vlp"), parts));
        return parts;
    }

    std::vector<RawFileEntry> outputEntries() {
        std::vector<RawFileEntry> entries;
        for (const RawPart& part : outputParts()) {
            if (part.type != vlpkg::kPartFiles) continue;
            std::string inflated;
            EXPECT_TRUE(testsupport::inflateAll(part.payload, inflated));
            EXPECT_TRUE(testsupport::splitFileEntries(inflated, entries));
        }
        return entries;
    }

    testsupport::TempDir dir;
};

TEST_F(BuildCommandTest, TreeBecomesSortedEntriesWithTheirModes) {
    const ToolRun run = build({dir.file("tree")});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    const std::vector<RawFileEntry> entries = outputEntries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "bin/alias");
    EXPECT_EQ(entries[0].mode & 0xF000, 0xA000);
    EXPECT_EQ(entries[0].data, "tool");
    EXPECT_EQ(entries[1].name, "bin/tool");
    EXPECT_EQ(entries[1].mode, 0x8000 | 0755);
    EXPECT_EQ(entries[1].data, "#!/bin/sh\necho tool\n");
    EXPECT_EQ(entries[2].name, "etc/conf");
    EXPECT_EQ(entries[2].mode, 0x8000 | 0644);
    EXPECT_EQ(entries[3].name, "etc/secret");
    EXPECT_EQ(entries[3].mode, 0x8000 | 0600);
    for (const RawFileEntry& entry : entries) EXPECT_EQ(entry.variant, 0) << entry.name;

    const std::vector<RawPart> parts = outputParts();
    ASSERT_EQ(testsupport::partTypes(parts), (std::vector<uint16_t>{1, 4}));
    EXPECT_EQ(parts[0].payload.size(), 32u);  // no flags given: no flags word
    EXPECT_EQ(parts[0].payload.substr(16, 8),
              testsupport::little32(0x07016302) + testsupport::little32(1234));
}

TEST_F(BuildCommandTest, MetadataOptionsBecomeParts) {
    const ToolRun run = build({"--flags",       "0x10",
                               "--boot-image",  "--architecture",
                               "powerpc",       "--note",
                               "a note",        "--text2",
                               "two",           "--text24",
                               "t24",           "--depends",
                               "base:7.0",      "--depends=other",
                               "--provides",    "web::7.2@-3",
                               "--conflicts",   "old:6.0:6.48",
                               "--empty-image", dir.file("tree")});
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::vector<RawPart> parts = outputParts();
    ASSERT_EQ(testsupport::partTypes(parts),
              (std::vector<uint16_t>{1, 24, 16, 2, 23, 3, 19, 17, 21, 4}));
    EXPECT_EQ(parts[0].payload.substr(32), testsupport::little32(0x11));
    EXPECT_EQ(parts[2].payload, "powerpc");
    EXPECT_EQ(parts[4].payload, "a note");
    EXPECT_EQ(parts[5].payload,
              vlpkg::encodeEntryList({{"base", 0x07006600, 0, 0}, {"other", 0, 0, 0}}));
    EXPECT_EQ(parts[6].payload, vlpkg::encodeEntryList({{"web", 0, 0x07026600, -3}}));
    EXPECT_EQ(parts[7].payload, vlpkg::encodeEntryList({{"old", 0x06006600, 0x06306600, 0}}));
    EXPECT_EQ(parts[8].payload, "");
}

TEST_F(BuildCommandTest, MetadataFileLinesStandForOptions) {
    dir.write("meta",
              "# demo package\nname = fromfile\nversion = 6.48.2\n\nno-metadata\n"
              "depends = base\ndepends = more:7.0\n");
    const ToolRun run =
        runTool({"build", "--metadata", dir.file("meta"), "--build-time", "7", "--name", "override",
                 "-o", dir.file("out.vlp"), dir.file("tree")});
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::vector<RawPart> parts = outputParts();
    EXPECT_EQ(parts[0].payload.substr(0, 9), std::string("override\0", 9));
    EXPECT_EQ(parts[0].payload.substr(16, 4), testsupport::little32(0x06306602));
    EXPECT_EQ(parts[0].payload.substr(32), testsupport::little32(0x2));
    EXPECT_EQ(parts[1].payload,
              vlpkg::encodeEntryList({{"base", 0, 0, 0}, {"more", 0x07006600, 0, 0}}));

    dir.write("bad", "name = x\n= value\n");
    const ToolRun bad = runTool({"build", "--metadata", dir.file("bad"), "-o", dir.file("o"), "d"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.errors, "ERROR: " + dir.file("bad") + ":2: expected \"key = value\"\n");
}

TEST_F(BuildCommandTest, VariantsMarkTreeFilesAndAddAlternatives) {
    dir.write("tool-for-2", "second board\n", 0700);
    const ToolRun run = build({"--variant", "bin/tool=1", "--variant-file",
                               "2:bin/tool=" + dir.file("tool-for-2"), dir.file("tree")});
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::vector<RawFileEntry> entries = outputEntries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].name, "bin/tool");
    EXPECT_EQ(entries[1].variant, 1);
    EXPECT_EQ(entries[2].name, "bin/tool");
    EXPECT_EQ(entries[2].variant, 2);
    EXPECT_EQ(entries[2].mode, 0x8000 | 0700);
    EXPECT_EQ(entries[2].data, "second board\n");
}

TEST_F(BuildCommandTest, BadArgumentsFailWithAReasonAndNoOutput) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"build", "-o", dir.file("out.vlp"), dir.file("tree")},
         "ERROR: no package name given (--name)\n"},
        {{"build", "--name", "x", "-o", dir.file("out.vlp"), dir.file("tree")},
         "ERROR: no version given (--version)\n"},
        {{"build", "--name", "x", "--version", "7.1", dir.file("tree")},
         "ERROR: no output file given (-o OUT)\n"},
        {{"build", "--name", "x", "--version", "seven", "-o", dir.file("out.vlp")},
         "ERROR: \"seven\" is not a version (examples: 6.48, 6.48.2, 7.1beta3, 7.1rc1)\n"},
        {{"build", "--name", "abcdefghijklmnopq", "--version", "7.1", "-o", dir.file("out.vlp"),
          dir.file("tree")},
         "ERROR: package name \"abcdefghijklmnopq\" is longer than 16 bytes\n"},
        {{"build", "--bogus"}, "ERROR: unknown option --bogus (see vlpkg build --help)\n"},
        {{"build", "--name"}, "ERROR: option --name needs a value\n"},
        {{"build", "--boot-image=yes"}, "ERROR: option --boot-image takes no value\n"},
        {{"build", "--name", "x", "--version", "7.1", "--variant", "bin/none=1", "-o",
          dir.file("out.vlp"), dir.file("tree")},
         "ERROR: --variant: bin/none is not a file below " + dir.file("tree") + "\n"},
        {{"build", "--variant", "bin/tool=0"},
         "ERROR: --variant: variant \"0\" is not a number from 1 to 255\n"},
        {{"build", "--variant-file", "1:../etc/passwd=/etc/passwd"},
         "ERROR: --variant-file: file name \"../etc/passwd\" may not have a \".\" or \"..\" "
         "component\n"},
        {{"build", "--variant-file", "1:a//b=/etc/passwd"},
         "ERROR: --variant-file: file name \"a//b\" may not have an empty component (as in "
         "\"a//b\" or \"a/\")\n"},
        // Names the installer would refuse as a broken package, each with the rule it breaks.
        {{"build", "--name", "web ui", "--version", "7.1", "-o", dir.file("out.vlp"), "d"},
         "ERROR: package name \"web ui\" may not contain white space\n"},
        {{"build", "--name", "a/b", "--version", "7.1", "-o", dir.file("out.vlp"), "d"},
         "ERROR: package name \"a/b\" may not contain \"/\"\n"},
        {{"build", "--name", ".hidden", "--version", "7.1", "-o", dir.file("out.vlp"), "d"},
         "ERROR: package name \".hidden\" may not begin with \".\"\n"},
        {{"build", "--depends", "a\tb:7.0"},
         "ERROR: entry \"a\\x09b:7.0\": package name \"a\\x09b\" may not contain white space\n"},
        {{"build", "--build-time", "4294967296"},
         "ERROR: --build-time: \"4294967296\" is not a 32-bit number\n"},
        {{"build", "a", "b"}, "ERROR: only one directory can be given (see vlpkg build --help)\n"},
    };
    for (const auto& [args, message] : cases) {
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 2) << message;
        EXPECT_EQ(run.errors, message);
        EXPECT_EQ(access(dir.file("out.vlp").c_str(), F_OK), -1) << message;
    }
    // A file name from the tree itself: a newline would split the database's file list.
    dir.write("odd/a\nb", "x");
    const ToolRun odd = build({dir.file("odd")});
    EXPECT_EQ(odd.status, 1);
    EXPECT_EQ(odd.errors, "ERROR: file name \"a\\x0ab\" may not contain control characters\n");
    EXPECT_EQ(access(dir.file("out.vlp").c_str(), F_OK), -1);
    const ToolRun missing = build({dir.file("no-such-tree")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.errors,
              "ERROR: cannot read " + dir.file("no-such-tree") + ": No such file or directory\n");
    EXPECT_EQ(access(dir.file("out.vlp").c_str(), F_OK), -1);
}

TEST_F(BuildCommandTest, KeySignsTheResultOnTheWay) {
    const ToolRun run = build({"--key", testsupport::developmentPrivateKey(), dir.file("tree")});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(testsupport::partTypes(outputParts()), (std::vector<uint16_t>{25, 1, 4, 9}));
    EXPECT_EQ(testsupport::verifyEd25519(dir.read("out.vlp")), std::vector<bool>{true});

    ASSERT_EQ(unlink(dir.file("out.vlp").c_str()), 0);
    const ToolRun bad = build({"--key", dir.file("tree/etc/conf"), dir.file("tree")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.errors.rfind("ERROR: " + dir.file("tree/etc/conf") + " holds no private key", 0),
              0u)
        << bad.errors;
    EXPECT_EQ(system(("test -z \"$(ls -A " + dir.path() + " | grep -v tree)\"").c_str()), 0)
        << "output or temporary files were left behind";
}

TEST_F(BuildCommandTest, SameInputsGiveTheSameBytes) {
    ASSERT_EQ(build({dir.file("tree")}).status, 0);
    const std::string first = dir.read("out.vlp");
    // A fresh copy of the tree, made in another order, at another time.
    dir.write("copy/etc/secret", "s", 0600);
    dir.write("copy/etc/conf", "c=1\n", 0644);
    dir.write("copy/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    ASSERT_EQ(symlink("tool", dir.file("copy/bin/alias").c_str()), 0);
    ASSERT_EQ(build({dir.file("copy") + "/"}).status, 0);
    EXPECT_TRUE(dir.read("out.vlp") == first);
    EXPECT_GT(first.size(), 8u);
}

TEST_F(BuildCommandTest, BuildTimeDefaultsToSourceDateEpoch) {
    setenv("SOURCE_DATE_EPOCH", "1600000000", 1);
    const ToolRun run = runTool(
        {"build", "--name", "t", "--version", "7.1", "-o", dir.file("out.vlp"), dir.file("tree")});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(outputParts()[0].payload.substr(20, 4), testsupport::little32(1600000000));

    setenv("SOURCE_DATE_EPOCH", "yesterday", 1);
    const ToolRun bad = runTool(
        {"build", "--name", "t", "--version", "7.1", "-o", dir.file("out.vlp"), dir.file("tree")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.errors,
              "ERROR: SOURCE_DATE_EPOCH \"yesterday\" is not a 32-bit number of seconds\n");
}

TEST(ToolTest, HelpForTheToolAndEveryCommand) {
    const ToolRun top = runTool({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.out.rfind("usage: vlpkg COMMAND", 0), 0u) << top.out;
    for (const char* command : {"build", "bundle", "sign", "inspect", "keygen", "installed"}) {
        EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos) << command;
        const ToolRun help = runTool({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.out.rfind(std::string("usage: vlpkg ") + command, 0), 0u) << help.out;
        EXPECT_EQ(help.errors, "");
    }
    const ToolRun none = runTool({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.errors, "ERROR: no command given (see vlpkg --help)\n");
    const ToolRun unknown = runTool({"frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.errors, "ERROR: unknown command frobnicate (see vlpkg --help)\n");
}

TEST(KeygenCommandTest, WritesAUsablePairAndNeverOverwritesByAccident) {
    testsupport::TempDir dir;
    // A directory that does not exist yet is made, for its owner's eyes only.
    const ToolRun run = runTool({"keygen", "-o", dir.file("release/keys")});
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::string privatePath = dir.file("release/keys/ed25519-private.pem");
    const std::string publicPath = dir.file("release/keys/ed25519-public.pem");
    struct stat info {};
    ASSERT_EQ(stat(dir.file("release/keys").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(privatePath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(
        dir.read("release/keys/ed25519-private.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(dir.read("release/keys/ed25519-public.pem").rfind("-----BEGIN PUBLIC KEY-----\n", 0),
              0u);

    testsupport::ConsoleCapture console;
    vlpkg::KeyHandle secret = vlpkg::loadPrivateKey(privatePath);
    vlpkg::KeyHandle open = vlpkg::loadPublicKey(publicPath);
    ASSERT_TRUE(secret && open) << console.text();
    const uint8_t message[32] = {1, 2, 3};
    vlpkg::Ed25519Signature signature;
    ASSERT_TRUE(vlpkg::signMessage(secret.get(), message, sizeof message, signature));
    EXPECT_TRUE(vlpkg::verifyMessage(open.get(), message, sizeof message, signature));
    signature[0] ^= 1;
    EXPECT_FALSE(vlpkg::verifyMessage(open.get(), message, sizeof message, signature));

    const std::string before = dir.read("release/keys/ed25519-private.pem");
    const ToolRun again = runTool({"keygen", "-o", dir.file("release/keys")});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.errors,
              "ERROR: " + privatePath + " exists already (use --force to replace it)\n");
    EXPECT_EQ(dir.read("release/keys/ed25519-private.pem"), before);
    EXPECT_EQ(runTool({"keygen", "--force", "-o", dir.file("release/keys")}).status, 0);
    EXPECT_NE(dir.read("release/keys/ed25519-private.pem"), before);
}

TEST(KeygenCommandTest, KeyLoadingRefusesOtherFiles) {
    // A file holding no key at all: see BuildCommandTest.KeySignsTheResultOnTheWay.
    testsupport::ConsoleCapture console;
    EXPECT_FALSE(vlpkg::loadPrivateKey(testsupport::developmentPublicKey()));
    EXPECT_TRUE(vlpkg::loadPrivateKey(testsupport::developmentPrivateKey()));
}

}  // namespace
