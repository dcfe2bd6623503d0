// keyportctl on files that are not what they claim. Each file it reads on
// its user's word (the repository list, --db @FILE, a password file, a PIN
// file) is refused at once, in one line, when it is a FIFO (which would
// block), a device (which may never end), a folder, too large, or, for a
// secret, open to its group or others; a symbolic link to one of them is
// refused the same way. And a running keyportctl cannot dump core.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tests/keyportctl/ctl_fixture.h"
#include "tests/p11shim/p11shim_client.h"

namespace ctl_test {
namespace {

namespace fs = std::filesystem;

class KeyportctlFilesTest : public KeyportctlTest {
  protected:
    // The repository list with a <PINFile> naming `pin_file` and no <PIN>.
    std::string pin_file_config(const std::string &pin_file) const {
        return write("pinfile.xml",
                     configuration_xml(repository_xml("default", kLabel, std::nullopt,
                                                      "<PINFile>" + pin_file + "</PINFile>")));
    }
};

// One kind of file keyportctl reads: how a command names it, and the start
// of the line that refuses it.
struct file_role {
    const char *name;
    bool secret;
    std::function<std::vector<std::string>(const std::string &file)> args;
    std::string refusal;  // "{file}" stands for the file's path
};

std::string with_file(std::string text, const std::string &file) {
    for (size_t at = text.find("{file}"); at != std::string::npos; at = text.find("{file}", at)) {
        text.replace(at, 6, file);
        at += file.size();
    }
    return text;
}

TEST_F(KeyportctlFilesTest, FilesThatAreNotWhatTheyClaimAreRefusedAtOnce) {
    const std::vector<file_role> roles = {
        {"repository list", false,
         [](const std::string &file) {
             return std::vector<std::string>{"-c", file, "keys"};
         },
         "keyportctl: cannot read the repository list {file}: "},
        {"database entries file", false,
         [](const std::string &file) {
             return std::vector<std::string>{"--db", "@" + file, "zones"};
         },
         "keyportctl: cannot read the database entries file {file}: "},
        {"password file", true,
         [this](const std::string &file) {
             return std::vector<std::string>{"--db", "file=" + database(), "--db",
                                             "password_file=" + file, "zones"};
         },
         "keyportctl: cannot read the password file {file}: "},
        {"PIN file", true,
         [this](const std::string &file) {
             return std::vector<std::string>{"-c", pin_file_config(file), "keys"};
         },
         "keyportctl: repository \"default\": cannot read the PIN file {file}: "},
    };

    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = path("folder");
    fs::create_directory(folder);
    const std::string big_document =
        write_private("big-document", std::string(1024 * 1024 + 1, 'x'));
    const std::string big_secret = write_private("big-secret", std::string(4 * 1024 + 1, 'x'));
    const std::string shared_secret = write("shared-secret", std::string(kPin) + "\n");

    struct target {
        const char *name;
        std::string file;
        std::string reason;  // after the role's refusal; "" for a secret's own words
        bool secrets_only = false;
        bool documents_only = false;
    };
    const std::vector<target> targets = {
        {"FIFO", fifo, "it is a FIFO, not a regular file"},
        {"device", "/dev/zero", "it is a device, not a regular file"},
        {"folder", folder, "it is a folder, not a regular file"},
        {"large document", big_document, "it is larger than 1 MiB", false, true},
        {"large secret", big_secret, "it is larger than 4 KiB", true},
        {"secret open to others", shared_secret, "", true},
    };

    int link_number = 0;
    for (const file_role &role : roles) {
        for (const target &t : targets) {
            if ((t.secrets_only && !role.secret) || (t.documents_only && role.secret)) continue;
            const std::string link = path("link" + std::to_string(++link_number));
            fs::create_symlink(t.file, link);
            for (const std::string &file : {t.file, link}) {
                SCOPED_TRACE(std::string(role.name) + ", " + t.name + " as " + file);
                const ctl_run run = run_keyportctl(role.args(file));
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.out, "");
                std::string expected;
                if (t.reason.empty()) {
                    const std::string lead = role.refusal.substr(0, role.refusal.find("cannot"));
                    expected = lead + "the " + role.name + " " + file +
                               " is open to its group or others (mode 0644); permissions should be "
                               "u=rw (0600) or less: chmod 600 " +
                               file + "\n";
                } else {
                    expected = with_file(role.refusal, file) + t.reason + "\n";
                }
                EXPECT_EQ(run.err, expected);
            }
        }
    }
}

TEST_F(KeyportctlFilesTest, EntriesThatHoldAPasswordMustBePrivate) {
    const std::string entries = "file=" + database() + "\npassword=secret\n";
    const std::string shared = write("shared.entries", entries);
    const ctl_run refused = run_keyportctl({"--db", "@" + shared, "zones"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "keyportctl: the database entries file (holding a password) " + shared +
                               " is open to its group or others (mode 0644); permissions should "
                               "be u=rw (0600) or less: chmod 600 " +
                               shared + "\n");
    // Without a password, entries may be shared; with one, a private file
    // is read (SQLite ignores the password).
    const ctl_run shared_plain = run_keyportctl(
        {"--db", "@" + write("plain.entries", "file=" + database() + "\n"), "zones"});
    EXPECT_EQ(shared_plain.status, 0) << shared_plain.err;
    const ctl_run private_run =
        run_keyportctl({"--db", "@" + write_private("private.entries", entries), "zones"});
    EXPECT_EQ(private_run.status, 0) << private_run.err;
}

TEST_F(KeyportctlFilesTest, APinFileOpensTheToken) {
    // Relative to the list's folder, first line only, line end cut.
    write_private("token.pin", std::string(kPin) + "\r\nnot part of the PIN\n");
    const ctl_run opened = run_keyportctl({"-c", pin_file_config("token.pin"), "keys"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.err, "");

    const std::string empty = write_private("empty.pin", "\n");
    const ctl_run nothing = run_keyportctl({"-c", pin_file_config(empty), "keys"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err,
              "keyportctl: repository \"default\": the PIN file " + empty + " is empty\n");

    const std::string both = write(
        "both.xml",
        configuration_xml(repository_xml("default", kLabel, kPin, "<PINFile>token.pin</PINFile>")));
    const ctl_run ambiguous = run_keyportctl({"-c", both, "keys"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_EQ(ambiguous.err,
              "keyportctl: repository \"default\" has both <PIN> and <PINFile>: which one is meant "
              "cannot be told\n");
}

TEST_F(KeyportctlFilesTest, ARunningKeyportctlCannotDumpCore) {
    // The test module, loaded inside keyportctl, reports what the process
    // allows of itself.
    const std::string shim_config =
        write("shim.xml",
              configuration_xml(repository_xml("default", kLabel, kPin, "", VLM_P11SHIM_PATH)));
    const vlm_test::p11shim_script script(path("report.script"),
                                          {"report-process " + path("process")});
    const ctl_run run = run_keyportctl({"-c", shim_config, "keys"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream report(path("process"));
    const std::string text((std::istreambuf_iterator<char>(report)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "dumpable 0\ncore-limit 0\n");
}

}  // namespace
}  // namespace ctl_test
