#include "shell/shell_texts.h"

namespace corvanta {

ShellTexts shellTexts()
{
    ShellTexts t;
    t.appAlreadyRunning = QStringLiteral("Corvanta è già in esecuzione");
    t.anotherInstanceActive = QStringLiteral(
        "Un'altra copia di Corvanta è già attiva su questo PC.\n\nCerca la sua icona nella barra delle applicazioni "
        "(clicca la freccetta \"^\" per le icone nascoste, se necessario).\n\nQuesta seconda copia verrà chiusa.");
    t.ok = QStringLiteral("OK");
    t.fullDiskAccess = QStringLiteral("Accesso completo al disco");
    t.fullDiskAccessSteps = QStringLiteral(
        "Per indicizzare tutte le tue foto e i tuoi dischi senza richieste continue di permesso, consenti ad Corvanta "
        "l'Accesso completo al disco.\n\n1. Premi \"Apri Impostazioni\"\n2. Attiva l'interruttore accanto ad Corvanta "
        "(se non c'è, premi + e scegli Corvanta in Applicazioni)\n3. Riapri Corvanta\n\nPuoi farlo anche più tardi: "
        "senza questo permesso macOS chiederà l'accesso cartella per cartella.");
    t.later = QStringLiteral("Più tardi");
    t.openSettings = QStringLiteral("Apri Impostazioni");
    t.startupErrorTitle = QStringLiteral("Corvanta");
    t.startupErrorText = QStringLiteral("Il catalogo non può essere aperto:\n\n");
    t.startupHints[0] = QStringLiteral("Caricamento…");
    t.startupHints[1] = QStringLiteral("Caricamento…");
    return t;
}

} // namespace corvanta
