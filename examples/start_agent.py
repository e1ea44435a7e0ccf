"""Start the agent pipeline and stay until the agent ends.

Run it from a directory one level below the repository root (this one), so
that ../target/release/agent is the agent: velmora resolves that path
against the current directory of the calling process.

    python start_agent.py [--] [KAFKA_URL]

A URL that begins with '-' goes after "--", as `make run` always puts it.
"""

from __future__ import annotations

import argparse
import os
import sys

import velmora


def describe(status: int) -> str:
    if os.WIFEXITED(status):
        return f"exited with status {os.WEXITSTATUS(status)}"
    if os.WIFSIGNALED(status):
        return f"was killed by signal {os.WTERMSIG(status)}"
    return f"ended with wait status {status}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "kafka_url", nargs="?", default="localhost:9092", help="default: %(default)s"
    )
    args = parser.parse_args()

    try:
        velmora.start_pipeline(args.kafka_url)
    except RuntimeError as error:
        print(f"{parser.prog}: {error}", file=sys.stderr)
        agent = os.path.join(os.getcwd(), "..", "target", "release", "agent")
        print(f"{parser.prog}: looked for it at {os.path.normpath(agent)}", file=sys.stderr)
        return 1

    # start_pipeline keeps no handle on the agent and never reaps it. This
    # script starts no other child, so the next child to end is the agent;
    # waiting for it here also keeps it from lingering as a zombie.
    pid, status = os.wait()
    print(f"agent {pid} {describe(status)}")
    return 0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
