package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** Stopping the API's calls from Java, each scenario in a child JVM (InterruptsMain) with a time limit. */
class InterruptsTest {
    private static ChildJvm.Result run(String scenario) throws Exception {
        try (ChildJvm child = ChildJvm.start(InterruptsMain.class, List.of(), scenario, Map.of(), 120)) {
            ChildJvm.Result result = child.finishCleanly();
            assertTrue(result.stdout.contains("done"), result::describe);
            return result;
        }
    }

    @Test
    void threadInterruptStopsEveryKindOfCall() throws Exception {
        ChildJvm.Result result = run("interrupt-kinds");
        for (String line : List.of(
                "busy loop: interrupted INTERRUPTED, interrupt status true",
                "time.sleep(60): interrupted INTERRUPTED, interrupt status true",
                "loop in a callback: interrupted INTERRUPTED, interrupt status true",
                "exec: interrupted INTERRUPTED, interrupt status true",
                "waiting for the lock: interrupted INTERRUPTED, interrupt status true",
                "caught in Python: 1, interrupt status true",
                "interrupted before the call: INTERRUPTED, true",
                "usable after: 45",
                "released=0")) {
            assertTrue(result.stdout.contains(line), () -> "no line '" + line + "':\n" + result.describe());
        }
    }

    @Test
    void aThousandInterruptsLeaveTheInterpreterAsItWas() throws Exception {
        ChildJvm.Result result = run("many-interrupts");
        assertTrue(result.stdout.stream().anyMatch(line -> line.startsWith("measured: ")), result::describe);
        assertTrue(result.stdout.contains("released=0"), result::describe);
    }

    @Test
    void deadlinesAndCancelledFuturesStopCalls() throws Exception {
        ChildJvm.Result result = run("deadline-and-cancel");
        assertTrue(result.stdout.stream().anyMatch(line -> line.startsWith("deadline: DEADLINE after ")), result::describe);
        assertTrue(result.stdout.contains("within: 0.01"), result::describe);
        assertTrue(result.stdout.contains("cancelled: true"), result::describe);
        assertTrue(result.stdout.contains("next task: 6"), result::describe);
    }

    @Test
    void aShutDownWithADeadlineInterruptsTheCallsInFlight() throws Exception {
        ChildJvm.Result result = run("release-with-deadline");
        assertTrue(result.stdout.stream().anyMatch(line -> line.startsWith("released=0 after ")
                && line.endsWith("; interrupted 16 of 16")), result::describe);
        assertTrue(result.stdout.contains("running=0"), result::describe);
    }
}
