// Stand-in for the real agent: it takes the agent's command line, says that
// it started and with which URL, and exits. It lets velmora be run and
// tested on a machine that has no real agent.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int usage_exit_code = 2;
constexpr char option[] = "--kafka-url";
constexpr char option_equals[] = "--kafka-url=";

// A closed or full standard output is worth a nonzero status.
int output_status() {
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

// A failed write shows in the stream's error flag, which output_status reads.
void print_usage(std::FILE* stream, const char* program) {
    (void)std::fprintf(stream,
                       "usage: %s --kafka-url URL\n"
                       "\n"
                       "Stand-in for the eBPF agent: reports that it started, then exits.\n"
                       "\n"
                       "options:\n"
                       "  --kafka-url URL  address of the Kafka broker (required); the value\n"
                       "                   is taken as given, even if it begins with '-'\n"
                       "  -h, --help       show this help and exit\n",
                       program);
}

// The status says what went wrong even if standard error cannot.
[[noreturn]] void usage_error(const char* program, const char* problem, const char* argument) {
    (void)std::fprintf(stderr, "%s: %s: %s\n", program, problem, argument);
    print_usage(stderr, program);
    std::exit(usage_exit_code);  // NOLINT(concurrency-mt-unsafe): the agent has one thread
}

bool is_help(const char* argument) {
    return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0][0] != '\0' ? argv[0] : "agent";
    const char* kafka_url = nullptr;

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (is_help(argument)) {
            print_usage(stdout, program);
            return output_status();
        }
        const char* value = nullptr;
        if (std::strncmp(argument, option_equals, sizeof option_equals - 1) == 0) {
            value = argument + sizeof option_equals - 1;
        } else if (std::strcmp(argument, option) == 0) {
            if (i + 1 == argc) usage_error(program, "missing value for", argument);
            // The next argument is the value whatever it looks like: a URL
            // may begin with '-', and the launcher passes it through as is.
            value = argv[++i];
        } else {
            usage_error(program, "unknown argument", argument);
        }
        if (kafka_url != nullptr) usage_error(program, "given more than once", option);
        kafka_url = value;
    }
    if (kafka_url == nullptr) usage_error(program, "missing required option", option);

    std::printf("stand-in agent started, kafka url: %s\n", kafka_url);
    return output_status();
}
