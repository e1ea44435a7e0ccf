# Everything here starts from a fresh clone: the targets make their own
# virtual environments and need only python3, a C/C++ compiler, cmake and
# make on PATH.
#
#   make run     build the module into .venv and the stand-in agent, then run
#                examples/start_agent.py (KAFKA_URL=... to change the URL)
#   make test    build and audit the release wheel once, then test that wheel
#                on every CPython 3.8+ on this machine (and the sdist), and
#                as root on CPython 3.14+ in a Debian unstable root; then the
#                suite against a sanitizer build, and the linters
#   make wheel   only build and audit the release artifacts into dist/
#                (on a machine that is not aarch64, the aarch64 wheel too)
#   make bench   the launch benchmark: prints its tables, JSON in bench/results/

PYTHON ?= python3
KAFKA_URL ?= localhost:9092
# Extra arguments for nox, e.g. NOX_ARGS='-s tests-3.12 -- -k launch'.
NOX_ARGS ?=

# Also quiets the "Entering directory" lines of CMake's own makefiles.
MAKEFLAGS += --no-print-directory

VENV := .venv
TOOLS := build/tools
AGENT_BUILD := build/agent
AGENT := target/release/agent

SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: run test wheel bench agent venv tools valgrind debian-root root-tools clean

# Handed over through the environment and quoted there, so that the URL
# reaches the example as one argument whatever it holds; "--" ends the
# example's options, for a URL that begins with '-'.
export KAFKA_URL
run: venv agent
	cd examples && ../$(VENV)/bin/python start_agent.py -- "$$KAFKA_URL"

test: tools agent valgrind debian-root
	$(TOOLS)/bin/nox $(NOX_ARGS)

wheel: tools root-tools
	$(TOOLS)/bin/nox -s wheel

bench:
	bench/run

venv: $(VENV)/.installed

# pip builds the module from this tree in an isolated build environment.
$(VENV)/.installed: $(SOURCES) README.md
	test -x $(VENV)/bin/python || $(PYTHON) -m venv $(VENV)
	$(VENV)/bin/python -m pip install --disable-pip-version-check --quiet --force-reinstall --no-deps .
	touch $@

agent: $(AGENT)

$(AGENT): src/agent/agent.cpp CMakeLists.txt
	cmake -S . -B $(AGENT_BUILD) -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_AGENT=ON \
		-DVELMORA_WARNINGS_AS_ERRORS=ON
	cmake --build $(AGENT_BUILD) --target agent --parallel

tools: $(TOOLS)/.installed

# The memcheck sessions need valgrind; a fresh machine has it from Debian.
valgrind:
	command -v valgrind >/dev/null || sh tools/apt-install valgrind

# The sessions for CPython 3.14 on run in a Debian unstable root, built once
# and cached in /var/cache/velmora; they need root, and say so without it.
debian-root: tools root-tools
	$(TOOLS)/bin/python tools/debian_root.py prepare

# What building the Debian roots needs, from Debian, on a fresh machine: a
# machine that is not aarch64 also cross-builds the aarch64 wheel and tests
# it under qemu-user in an arm64 root (tools/arm64_root.py); musl-tools
# builds the musl CPython that the musllinux wheel is tested on
# (tools/built_python.py). Without root none of them is built, so nothing is
# installed either.
ROOT_PROGRAMS := debootstrap musl-gcc
ROOT_PACKAGES := debootstrap musl-tools
ifneq ($(shell uname -m),aarch64)
ROOT_PROGRAMS += aarch64-linux-gnu-g++ qemu-aarch64-static
ROOT_PACKAGES += g++-aarch64-linux-gnu qemu-user-static
endif

root-tools:
	@if [ "$$(id -u)" = 0 ]; then \
		$(foreach program,$(ROOT_PROGRAMS),command -v $(program) >/dev/null &&) true \
		|| sh tools/apt-install $(ROOT_PACKAGES); \
	fi

$(TOOLS)/.installed: Makefile
	test -x $(TOOLS)/bin/python || $(PYTHON) -m venv $(TOOLS)
	$(TOOLS)/bin/python -m pip install --disable-pip-version-check --quiet 'nox>=2025.2.9'
	touch $@

clean:
	rm -rf build dist target .nox $(VENV)
