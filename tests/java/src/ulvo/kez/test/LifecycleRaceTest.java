package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Start-ups from many threads at once start the interpreter once and all
 * return 1; shut-downs from many threads at once stop it once and all return
 * 0; the JVM then exits. Each run in a child JVM with a time limit, since a
 * fault here crashes or hangs the process.
 */
class LifecycleRaceTest {
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"direct", "lazy"})
    void concurrentStartUpsAndShutDowns(String scenario) throws Exception {
        try (ChildJvm child = ChildJvm.start(LifecycleRaceMain.class, List.of(), scenario,
                     Map.of("KEZ_PKGS", System.getenv("KEZ_PKGS")), 60)) {
            ChildJvm.Result result = child.finishCleanly();
            assertTrue(result.stdout.contains("race-done"), result::describe);
            long finalisations = result.stdout.stream().filter("py_finalize"::equals).count();
            assertEquals((long) LifecycleRaceMain.THREADS * LifecycleRaceMain.ROUNDS, finalisations,
                    result::describe);
        }
    }
}
