package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** Stopping the API's calls from Java, each scenario in a child JVM (InterruptsMain) with a time limit. */
class InterruptsTest {
    private static ChildJvm.Result run(String scenario) throws Exception {
        return run(scenario, List.of());
    }

    private static ChildJvm.Result run(String scenario, List<String> jvmOptions) throws Exception {
        try (ChildJvm child = ChildJvm.start(InterruptsMain.class, jvmOptions, scenario, Map.of(), 120)) {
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
        assertTrue(result.stdout.contains("switch-interval=0.004"), result::describe);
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

    @Test
    void theWatcherOutlivesAnOutOfMemoryError() throws Exception {
        ChildJvm.Result result = run("watcher-after-out-of-memory", List.of("-Xmx32m"));
        assertTrue(result.stdout.contains("after the heap was full: DEADLINE in time"), result::describe);
        assertTrue(result.stderr.stream().noneMatch(line -> line.contains("kezpy-interrupts")), result::describe);
    }

    @Test
    void anInterruptThatMissesItsCallNeverReachesTheNext() throws Exception {
        ChildJvm.Result result = run("missed-interrupts");
        assertTrue(result.stdout.contains("calls after one with a deadline hit: 0"), result::describe);
        assertTrue(result.stdout.contains("tasks after a cancelled one hit: 0"), result::describe);
    }

    @Test
    void aSleepAfterASwallowedInterruptSleeps() throws Exception {
        ChildJvm.Result result = run("sleep-after-swallowed-interrupt");
        assertTrue(result.stdout.contains("slept in full: true"), result::describe);
    }

    @Test
    void aNamespaceWithATimeoutIsANamespaceWhoseEvalAndExecHaveTheDeadline() throws Exception {
        ChildJvm.Result result = run("namespace-deadline");
        for (String line : List.of("the view is a namespace: true", "exec: DEADLINE in time",
                "eval: DEADLINE in time", "the view's put: 8")) {
            assertTrue(result.stdout.contains(line), () -> "no line '" + line + "':\n" + result.describe());
        }
    }

    @Test
    void aDeadlineOfZeroOrLessHasPassed() throws Exception {
        ChildJvm.Result result = run("expired-deadlines");
        for (String timeout : List.of("PT0S", "PT-0.000000001S", "PT-5S", "PT-2562047788015215H-30M-8S")) {
            String line = "timeout " + timeout + ": DEADLINE, did not run at once";
            assertTrue(result.stdout.contains(line), () -> "no line '" + line + "':\n" + result.describe());
        }
    }
}
