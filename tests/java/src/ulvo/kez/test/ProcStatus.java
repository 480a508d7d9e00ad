package ulvo.kez.test;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/** Signal masks and the resident size as /proc/PID/status shows them. */
final class ProcStatus {
    static final long SIGINT_BIT = 1L << (2 - 1);
    static final long SIGPIPE_BIT = 1L << (13 - 1);

    private ProcStatus() {}

    /** The mask of one field ("SigIgn", "SigCgt", ...) in status text. */
    static long mask(String statusText, String field) {
        for (String line : statusText.split("\n")) {
            if (line.startsWith(field + ":")) {
                return Long.parseUnsignedLong(line.substring(field.length() + 1).trim(), 16);
            }
        }
        throw new IllegalArgumentException("no " + field + " line in:\n" + statusText);
    }

    /** The mask of one field for this JVM's own process. */
    static long ownMask(String field) throws IOException {
        return mask(Files.readString(Path.of("/proc/self/status"), StandardCharsets.UTF_8), field);
    }

    /** This JVM's resident set size (VmRSS), in kB. */
    static long residentKilobytes() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"), StandardCharsets.UTF_8)) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IOException("no VmRSS line in /proc/self/status");
    }
}
