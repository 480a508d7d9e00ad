# The module of the whole-use cases: answers a request of ten entries with a
# small dict of six, one of each type that converts back to Java.


def answer(request):
    quantity = request["quantity"]
    price = request["price"]
    return {
        "order": request["order"],
        "total": round(quantity * price * (1.0 - request["discount"]), 2),
        "customer": request["customer"].upper(),
        "route": f"{request['city']}/{request['warehouse']}",
        "shipping": request["weight"] * quantity * 0.4,
        "express": request["express"] and not request["gift"],
    }
