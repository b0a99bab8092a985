"""Settings for the whole suite."""
import signal

# A run started in the background of a shell without job control begins with
# SIGINT ignored, and every child would inherit that: the tests that interrupt
# a child (Ctrl-C of the command line, a long native run) need SIGINT at its
# default there. A handled signal is reset to the default across exec.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
