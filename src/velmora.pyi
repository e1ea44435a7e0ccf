__all__ = ["start_pipeline"]

def start_pipeline(kafka_url: str) -> None:
    """Start the eBPF agent pipeline: run ``../target/release/agent --kafka-url URL``.

    The program path is relative to the current directory at the moment of
    the call (``PATH`` is never searched); ``kafka_url`` is passed as one
    argument, in UTF-8, with no shell. The agent inherits the environment,
    the current directory, the signal mask and every inheritable descriptor.

    Returns ``None`` as soon as the agent's program is running. The agent is
    never waited for or reaped: once it exits it stays a zombie until the
    caller reaps it. Every call starts one more agent.

    Once the URL is checked and before anything is started, the audit event
    ``velmora.start_pipeline`` is raised with ``(path, argv, None)``, through
    the interpreter's own audit function: every audit hook sees it, whatever
    ``sys.audit`` has become.

    Raises:
        TypeError: anything but exactly one ``str`` argument ``kafka_url``.
        UnicodeEncodeError: ``kafka_url`` holds a lone surrogate (no UTF-8 form).
        MemoryError: a text of the caller's choosing is larger than memory
            allows: ``kafka_url``'s UTF-8 form (or the copy of a ``str``
            subclass's text that the audit hooks are shown), or a keyword's
            or a type's name that a ``TypeError`` would show.
        RuntimeError: the agent could not be started: "Failed to start agent:
            <reason> (os error N)", or "Failed to start agent: nul byte found
            in provided data" for a URL holding a NUL character.
        Whatever an audit hook raises for the event; nothing is started then.
    """
